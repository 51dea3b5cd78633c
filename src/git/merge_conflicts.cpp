#include "git/merge_conflicts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "git/git_text.h"
#include "git/text_merge.h"
#include "git/tree_objects.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// git reads a file as binary when a NUL byte comes early.
constexpr size_t kBinaryProbeBytes = 8000;

// What one source did to a conflicted file, as the source's own merge with the target shows it.
struct SourceChange {
  enum class Kind {
    met_target,  // git could not merge the file: base and theirs are its stages, shown the file it left
    merged,      // the merge went through: theirs is the merged file
    deleted,     // the source deleted the file
  };
  Kind kind;
  size_t source;
  std::optional<TreeEntry> base, theirs, shown;
};

// One conflicted file: usually one path of the merged tree (none when the merge deleted it); for
// a file git moved out of a folder's way, every version of it the steps moved aside.
struct Conflict {
  std::vector<std::string> tree_paths;
  std::optional<std::string> moved_from;
  std::string traced;                 // the path to look for it at in a source's own merge, failing an origin
  std::optional<std::string> origin;  // the file's path in the target, when the target has the file
  std::optional<TreeEntry> target;
  std::vector<SourceChange> changes;  // in source order
};

// A source's own merge with the target, and what that merge did to the target's files.
struct OwnMerge {
  CommitMerge merge;
  TreeChanges changes;
};

// Every conflicted file, with the target's path of each (following the merge's renames): each
// path the merge in turn left conflicted, and each file some source's own merge with the target
// could not merge. A source that conflicts with the target alone conflicts in the merge of all,
// whatever the other sources did; merging in turn could pair renamed files otherwise (its rename
// detection sees the changes of the steps before), and the answer must not depend on the order.
Result<std::vector<Conflict>> collect_conflicts(const fs::path& cwd, const std::string& target,
                                                const std::vector<MergeSource>& sources, const SequentialMerge& merged,
                                                const std::vector<OwnMerge>& own) {
  const TreeChanges to_merged = TRY(changes_between(cwd, target, merged.tree));
  std::vector<Conflict> conflicts;
  std::map<std::string, size_t> by_key;   // "=" + path, or "~" + the old path of a moved file
  std::map<std::string, size_t> by_place;  // each tree path
  auto moved_file = [&](const std::string& old_path) -> Conflict& {
    const auto [at, added] = by_key.try_emplace("~" + old_path, conflicts.size());
    // A folder took the file's place: the file is the one the target had there, if any.
    if (added) conflicts.push_back({{}, old_path, old_path, old_path, std::nullopt, {}});
    return conflicts[at->second];
  };
  auto file_at = [&](const std::string& path, std::optional<std::string> origin) -> Conflict& {
    const auto [at, added] = by_key.try_emplace("=" + path, conflicts.size());
    if (added) conflicts.push_back({{}, std::nullopt, path, std::move(origin), std::nullopt, {}});
    return conflicts[at->second];
  };
  for (const auto& at : merged.conflicted) {
    Conflict* conflict = nullptr;
    if (at.moved_from) {
      conflict = &moved_file(*at.moved_from);
    } else if (const auto from = to_merged.renamed_from.find(at.tree_path); from != to_merged.renamed_from.end()) {
      conflict = &file_at(at.tree_path, from->second);
    } else {
      const bool new_file = to_merged.added.contains(at.tree_path) || to_merged.renamed_to.contains(at.tree_path);
      conflict = &file_at(at.tree_path, new_file ? std::nullopt : std::optional(at.tree_path));
    }
    conflict->tree_paths.push_back(at.tree_path);
    by_place[at.tree_path] = static_cast<size_t>(conflict - conflicts.data());
  }
  // Each source's conflicts with the target, where the merged tree has their files.
  struct Found {
    std::string path;
    std::optional<std::string> origin;
  };
  std::vector<Found> found;
  std::set<std::string> places;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].contained) continue;  // it conflicts only as the source that contains it does
    const std::set<std::string> commits{target, sources[i].commit};
    for (const auto& [path, stages] : own[i].merge.unmerged) {
      if (const auto old_path = moved_out_of_the_way(path, commits)) {
        moved_file(*old_path);
        continue;
      }
      std::optional<std::string> origin;
      if (const auto from = own[i].changes.renamed_from.find(path); from != own[i].changes.renamed_from.end()) {
        origin = from->second;
      } else if (!own[i].changes.added.contains(path)) {
        origin = path;
      }
      std::string place = path;
      if (origin) {
        const auto to = to_merged.renamed_to.find(*origin);
        place = to == to_merged.renamed_to.end() ? *origin : to->second;
      }
      places.insert(place);
      found.push_back({std::move(place), std::move(origin)});
    }
  }
  const PathsInTree in_merged = TRY(look_up_paths(cwd, merged.tree, places));
  for (auto& [place, origin] : found) {
    if (by_place.contains(place)) continue;
    if (in_merged.folders.contains(place)) {
      moved_file(place);
      continue;
    }
    Conflict& conflict = file_at(place, origin);
    if (in_merged.files.contains(place) && conflict.tree_paths.empty()) conflict.tree_paths.push_back(place);
  }

  std::set<std::string> origins;
  for (const auto& conflict : conflicts)
    if (conflict.origin) origins.insert(*conflict.origin);
  const PathsInTree in_target = TRY(look_up_paths(cwd, target, origins));
  for (auto& conflict : conflicts) {
    if (!conflict.origin) continue;
    const auto file = in_target.files.find(*conflict.origin);
    if (file == in_target.files.end()) {
      conflict.origin.reset();
    } else {
      conflict.target = file->second;
    }
  }
  return conflicts;
}

// Adds what the source did to each conflicted file, as the source's own merge with the target
// holds it: where the source renamed the target's file, else at the target's path, else at the
// traced path for a file the target lacks; a file moved out of a folder's way may be moved there
// too ("<path>~<target>" or "<path>~<source>"). Whether that merge met the target there decides
// the kind of change.
Status add_source_changes(const fs::path& cwd, const std::string& target, const MergeSource& source, size_t index,
                          const OwnMerge& own_merge, std::vector<Conflict>& conflicts) {
  const CommitMerge& own = own_merge.merge;
  const TreeChanges& changes = own_merge.changes;
  std::vector<std::vector<std::string>> candidates;
  std::set<std::string> paths;
  for (const auto& conflict : conflicts) {
    std::vector<std::string> places;
    if (!conflict.origin) {
      places.push_back(conflict.traced);
    } else if (const auto to = changes.renamed_to.find(*conflict.origin); to != changes.renamed_to.end()) {
      places.push_back(to->second);
    } else if (!changes.deleted.contains(*conflict.origin)) {
      places.push_back(*conflict.origin);
    }
    if (conflict.moved_from) {
      places.push_back(*conflict.moved_from + "~" + target);
      places.push_back(*conflict.moved_from + "~" + source.commit);
    }
    paths.insert(places.begin(), places.end());
    candidates.push_back(std::move(places));
  }
  const PathsInTree held = TRY(look_up_paths(cwd, own.tree, paths));
  for (size_t i = 0; i < conflicts.size(); ++i) {
    Conflict& conflict = conflicts[i];
    const auto place = std::ranges::find_if(candidates[i], [&](const std::string& path) {
      return own.unmerged.contains(path) || held.files.contains(path);
    });
    std::optional<TreeEntry> file;
    if (place != candidates[i].end()) {
      if (const auto found = held.files.find(*place); found != held.files.end()) file = found->second;
      if (const auto stages = own.unmerged.find(*place); stages != own.unmerged.end()) {
        conflict.changes.push_back({SourceChange::Kind::met_target, index, stages->second[0], stages->second[2], file});
        continue;
      }
    }
    if (file == conflict.target) continue;  // the source left the file as the target has it
    if (file) {
      conflict.changes.push_back({SourceChange::Kind::merged, index, std::nullopt, file, std::nullopt});
    } else if (conflict.target) {
      conflict.changes.push_back({SourceChange::Kind::deleted, index, std::nullopt, std::nullopt, std::nullopt});
    }
  }
  return {};
}

bool holds_binary_bytes(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

// git's markers in a file its merge of target and source left carry the commits' ids: they read
// "HEAD" and the source's name instead, as in the merge `git merge <name>` makes.
std::string relabel_markers(std::string_view text, const std::string& target, const std::string& source,
                            const std::string& name) {
  std::string out;
  for (std::string_view line : text_lines(text)) {
    const char mark = line.empty() ? '\0' : line.front();
    const size_t run = line.find_first_not_of(mark);
    const std::string* id = mark == '<' ? &target : mark == '>' ? &source : nullptr;
    if (id && run != std::string_view::npos && run >= 7 && line.substr(run).starts_with(" " + *id)) {
      const size_t after = run + 1 + id->size();
      if (after == line.size() || line[after] == '\n' || line[after] == ':') {
        out += line.substr(0, run + 1);
        out += mark == '<' ? "HEAD" : name;
        out += line.substr(after);
        continue;
      }
    }
    out += line;
  }
  return out;
}

// The stages of a conflicted file: the version the changes are measured from, the target's, and
// the first source's (in the order given) that has the file.
UnmergedStages stages_of(const Conflict& conflict) {
  UnmergedStages stages{conflict.target, conflict.target, std::nullopt};
  const auto met = std::ranges::find(conflict.changes, SourceChange::Kind::met_target, &SourceChange::kind);
  if (met != conflict.changes.end()) stages[0] = met->base;
  const auto with_file = std::ranges::find_if(conflict.changes, [](const SourceChange& c) { return c.theirs.has_value(); });
  if (with_file != conflict.changes.end()) stages[2] = with_file->theirs;
  return stages;
}

// The file the worktree shows for a conflicted file: one git has, or a text to write.
struct FileToShow {
  std::optional<TreeEntry> entry;
  std::optional<std::string> text;
  std::string mode;  // of the text
};

struct Layout {
  const std::string& target;
  const std::vector<MergeSource>& sources;
  const std::map<std::string, std::string>& blobs;
};

FileToShow file_to_show(const Layout& at, const Conflict& conflict) {
  // The sources that left a file there (one that deleted it shows in the stages only).
  std::vector<const SourceChange*> with_file;
  for (const auto& change : conflict.changes)
    if (change.theirs) with_file.push_back(&change);
  auto text_of = [&](const std::optional<TreeEntry>& entry) -> const std::string* {
    if (!entry || !entry->is_regular_file()) return nullptr;
    const auto blob = at.blobs.find(entry->oid);
    return blob == at.blobs.end() || holds_binary_bytes(blob->second) ? nullptr : &blob->second;
  };
  if (with_file.size() == 1 && with_file.front()->kind == SourceChange::Kind::met_target) {
    // One source met the target here: the file git's merge of that source leaves.
    const SourceChange& change = *with_file.front();
    const MergeSource& source = at.sources[change.source];
    if (const std::string* text = text_of(change.shown))
      return {std::nullopt, relabel_markers(*text, at.target, source.commit, source.name), change.shown->mode};
    if (change.shown) return {change.shown, std::nullopt, {}};
  }
  const std::string empty;
  const std::string* target_text = conflict.target ? text_of(conflict.target) : &empty;
  bool all_text = target_text != nullptr && !with_file.empty();
  std::vector<TextMergeSide> sides;
  for (const SourceChange* change : with_file) {
    const bool three_way = change->kind == SourceChange::Kind::met_target;
    const std::string* theirs = text_of(change->theirs);
    const std::string* base = three_way && change->base ? text_of(change->base) : &empty;
    if (!theirs || !base) {
      all_text = false;
      break;
    }
    sides.push_back({at.sources[change->source].name, *theirs, three_way ? std::optional(*base) : std::nullopt});
  }
  if (all_text) {
    const std::string mode = conflict.target ? conflict.target->mode : with_file.front()->theirs->mode;
    return {std::nullopt, merge_text_sides(*target_text, sides).text, mode};
  }
  // As git keeps "ours" of a file it cannot merge line by line; an empty file when no side has one,
  // so that every conflicted path is a file in the worktree.
  if (conflict.target) return {conflict.target, std::nullopt, {}};
  if (!with_file.empty()) return {with_file.front()->theirs, std::nullopt, {}};
  return {std::nullopt, std::string(), "100644"};
}

// The folders of path, shortest first, then path itself.
std::vector<std::string> path_and_folders(const std::string& path) {
  std::vector<std::string> names;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    names.push_back(path.substr(0, slash));
  names.push_back(path);
  return names;
}

// The name a conflicted file gets. Most stay where the merge in turn left them. A file moved out
// of a folder's way is "<path>~HEAD" when the target had it, else "<path>~<the first source that
// has it>" (each "/" as "_"), whichever step moved which version, as `git merge` names them.
std::string wanted_name(const Conflict& conflict, const std::vector<MergeSource>& sources) {
  if (!conflict.moved_from) return conflict.traced;
  std::string label = "HEAD";
  if (!conflict.target) {
    const auto with_file = std::ranges::find_if(conflict.changes, [](const SourceChange& c) { return c.theirs.has_value(); });
    if (with_file != conflict.changes.end()) label = sources[with_file->source].name;
    std::ranges::replace(label, '/', '_');
  }
  return *conflict.moved_from + "~" + label;
}

// A place for each conflicted file that the merged tree has room for. A file that stays where
// the merge left it has it. Another (a file moved out of a folder's way, or one the merge
// deleted) could meet a folder where it would go, or a file where one of its folders would go:
// the first name in the way then gets "_1", "_2", ... when it already ends in git's "~<label>",
// else "~HEAD" (then "~HEAD_1", ...), as git moves a file out of a folder's way.
Result<std::vector<std::string>> place_files(const fs::path& cwd, const std::string& tree,
                                             const std::vector<Conflict>& conflicts,
                                             const std::vector<std::string>& wanted) {
  std::set<std::string> leaving;  // the conflicted files' places in the tree, freed unless one stays
  std::set<std::string> names;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    for (const auto& tree_path : conflicts[i].tree_paths) leaving.insert(tree_path), names.insert(tree_path);
    for (auto& name : path_and_folders(wanted[i])) names.insert(std::move(name));
  }
  PathsInTree there = TRY(look_up_paths(cwd, tree, names));
  auto stays = [&](size_t i) {
    return conflicts[i].tree_paths.size() == 1 && wanted[i] == conflicts[i].tree_paths.front() &&
           there.files.contains(wanted[i]);
  };
  std::set<std::string> taken;
  for (size_t i = 0; i < conflicts.size(); ++i)
    if (stays(i)) taken.insert(wanted[i]);
  auto in_the_way = [&](const std::string& name, bool whole) {
    if (taken.contains(name)) return true;
    if (whole && there.folders.contains(name)) return true;
    return there.files.contains(name) && !leaving.contains(name);
  };
  std::vector<std::string> places;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    std::string place = wanted[i];
    while (!stays(i)) {
      const auto candidates = path_and_folders(place);
      const auto blocked = std::ranges::find_if(candidates, [&](const std::string& name) {
        return in_the_way(name, name == place);
      });
      if (blocked == candidates.end()) break;
      const std::string rest = place.substr(blocked->size());
      const bool labelled = conflicts[i].moved_from && rest.empty();
      for (int n = labelled ? 1 : 0;; ++n) {
        const std::string aside = labelled ? *blocked + "_" + std::to_string(n)
                                           : *blocked + (n == 0 ? "~HEAD" : "~HEAD_" + std::to_string(n));
        const PathsInTree found = TRY(look_up_paths(cwd, tree, {aside}));
        there.files.insert(found.files.begin(), found.files.end());
        there.folders.insert(found.folders.begin(), found.folders.end());
        if (!in_the_way(aside, rest.empty())) {
          place = aside + rest;
          break;
        }
      }
    }
    taken.insert(place);
    places.push_back(std::move(place));
  }
  return places;
}

}  // namespace

Result<MergeState> lay_out_conflicts(const fs::path& cwd, const std::string& target,
                                     const std::vector<MergeSource>& sources, const SequentialMerge& merged) {
  // One source's own merge is the merge in turn.
  if (merged.conflicted.empty() && sources.size() == 1) return MergeState{merged.tree, {}};
  std::vector<OwnMerge> own;
  bool any_conflict = !merged.conflicted.empty();
  for (const auto& source : sources) {
    CommitMerge merge = TRY(merge_commits(cwd, target, source.commit));
    any_conflict = any_conflict || (!source.contained && !merge.unmerged.empty());
    own.push_back({std::move(merge), {}});
  }
  if (!any_conflict) return MergeState{merged.tree, {}};
  for (auto& [merge, changes] : own) changes = TRY(changes_between(cwd, target, merge.tree));
  std::vector<Conflict> conflicts = TRY(collect_conflicts(cwd, target, sources, merged, own));
  for (size_t source = 0; source < sources.size(); ++source)
    TRY(add_source_changes(cwd, target, sources[source], source, own[source], conflicts));
  std::set<std::string> oids;
  for (const auto& conflict : conflicts) {
    if (conflict.target) oids.insert(conflict.target->oid);
    for (const auto& change : conflict.changes)
      for (const auto* entry : {&change.base, &change.theirs, &change.shown})
        if (*entry) oids.insert((*entry)->oid);
  }
  const std::map<std::string, std::string> blobs = TRY(read_blobs(cwd, oids));
  const Layout layout{target, sources, blobs};
  std::vector<FileToShow> shown;
  std::vector<std::string> texts;
  for (const auto& conflict : conflicts) {
    FileToShow& file = shown.emplace_back(file_to_show(layout, conflict));
    if (file.text) texts.push_back(std::move(*file.text));
  }
  const std::vector<std::string> written = TRY(write_blobs(cwd, texts));

  std::vector<std::string> wanted;
  for (const auto& conflict : conflicts) wanted.push_back(wanted_name(conflict, sources));
  const std::vector<std::string> places = TRY(place_files(cwd, merged.tree, conflicts, wanted));
  std::map<std::string, std::optional<TreeEntry>> edits;
  for (const auto& conflict : conflicts)
    for (const auto& tree_path : conflict.tree_paths) edits[tree_path] = std::nullopt;
  MergeState state;
  for (size_t i = 0, next_written = 0; i < conflicts.size(); ++i) {
    const TreeEntry file = shown[i].entry ? *shown[i].entry : TreeEntry{shown[i].mode, written[next_written++]};
    edits[places[i]] = file;
    UnmergedStages stages = stages_of(conflicts[i]);
    if (!stages[0] && !stages[1] && !stages[2]) stages[2] = file;
    state.unmerged.push_back({places[i], stages});
  }
  state.tree = TRY(edit_tree(cwd, merged.tree, edits));
  std::ranges::sort(state.unmerged, {}, &UnmergedPath::path);
  return state;
}

}  // namespace git_workspace
