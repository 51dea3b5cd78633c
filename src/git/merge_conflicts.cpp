#include "git/merge_conflicts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/scratch_dir.h"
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
  UnmergedStages stages = {};  // met_target: the stages git's merge of this source alone gives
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

// Every conflicted file the merge in turn left (which holds each source's own conflicts with the
// target), with the target's path of each, following the merge's renames.
Result<std::vector<Conflict>> collect_conflicts(const fs::path& cwd, const std::string& target,
                                                const SequentialMerge& merged) {
  const TreeChanges to_merged = TRY(changes_between(cwd, target, merged.tree));
  std::vector<Conflict> conflicts;
  std::map<std::string, size_t> by_key;   // "=" + path, or "~" + the old path of a moved file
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
  // A step that met two kinds of file the target lacks (a link and a file) kept one at the path
  // and moved the other aside: both are versions of the one conflicted file at that path, laid out
  // together below.
  std::vector<bool> folded(conflicts.size());
  for (size_t i = 0; i < conflicts.size(); ++i) {
    const Conflict& moved = conflicts[i];
    if (!moved.moved_from || moved.target) continue;
    const auto at_path = by_key.find("=" + *moved.moved_from);
    if (at_path == by_key.end() || conflicts[at_path->second].target) continue;
    auto& paths = conflicts[at_path->second].tree_paths;
    paths.insert(paths.end(), moved.tree_paths.begin(), moved.tree_paths.end());
    folded[i] = true;
  }
  std::vector<Conflict> files;
  for (size_t i = 0; i < conflicts.size(); ++i)
    if (!folded[i]) files.push_back(std::move(conflicts[i]));
  return files;
}

// Adds what the source did to each conflicted file, as the source's own merge with the target
// holds it: where the source renamed the target's file, else at the target's path, else at the
// traced path for a file the target lacks; a file moved out of a folder's way may be moved there
// too ("<path>~HEAD" or "<path>~<source>"). Whether that merge met the target there decides
// the kind of change.
Status add_source_changes(const fs::path& cwd, size_t index, const SourceMerge& own_merge,
                          std::vector<Conflict>& conflicts) {
  const CommitMerge& own = own_merge.merge;
  const TreeChanges& changes = own_merge.changes;
  std::vector<std::vector<std::string>> candidates;
  std::set<std::string> paths;
  for (const auto& conflict : conflicts) {
    // Where the merge in turn left the file comes first: git's merge of this source alone may have
    // put it there too.
    std::vector<std::string> places = conflict.tree_paths;
    if (!conflict.origin) {
      places.push_back(conflict.traced);
    } else if (const auto to = changes.renamed_to.find(*conflict.origin); to != changes.renamed_to.end()) {
      places.push_back(to->second);
    } else if (!changes.deleted.contains(*conflict.origin)) {
      places.push_back(*conflict.origin);
    }
    if (conflict.moved_from) {
      places.push_back(*conflict.moved_from + "~HEAD");
      places.push_back(*conflict.moved_from + "~" + moved_aside_label(own_merge.label));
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
        conflict.changes.push_back(
            {SourceChange::Kind::met_target, index, stages->second[0], stages->second[2], file, stages->second});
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

// The lines of text, each with its line end; a last line without one is a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

struct Side {
  std::string label;
  std::string text;
};

// The target's text and several sources' versions of it in one conflict block, over the lines
// from the first to the last one where any two versions differ; the lines all of them share before
// and after stay outside it:
//
//   <<<<<<< HEAD
//   the target's lines
//   ======= x
//   x's lines
//   ======= y
//   y's lines
//   >>>>>>> y
//
// Every version's lines in the block end with a line end, so each marker stands on a line of its
// own; the markers end with "\r\n" where the file's lines do.
std::string conflict_block(std::string_view target, const std::vector<Side>& sides) {
  std::vector<std::vector<std::string_view>> versions{lines_of(target)};
  for (const auto& side : sides) versions.push_back(lines_of(side.text));
  size_t shortest = versions.front().size();
  for (const auto& lines : versions) shortest = std::min(shortest, lines.size());
  auto all_equal = [&](auto line_of) {
    const auto first = line_of(versions.front());
    return std::ranges::all_of(versions, [&](const auto& lines) { return line_of(lines) == first; });
  };
  size_t before = 0;
  while (before < shortest && all_equal([&](const auto& lines) { return lines[before]; })) ++before;
  size_t after = 0;
  while (before + after < shortest && all_equal([&](const auto& lines) { return lines[lines.size() - 1 - after]; }))
    ++after;
  const auto& first = versions.front().empty() ? versions.back() : versions.front();
  const std::string eol = !first.empty() && first.front().ends_with("\r\n") ? "\r\n" : "\n";
  auto middle = [&](const std::vector<std::string_view>& lines) {
    std::string text;
    for (size_t i = before; i + after < lines.size(); ++i) text += lines[i];
    if (!text.empty() && !text.ends_with('\n')) text += eol;
    return text;
  };
  const auto& ours = versions.front();
  std::string out;
  for (size_t i = 0; i < before; ++i) out += ours[i];
  out += "<<<<<<< HEAD" + eol + middle(ours);
  for (size_t i = 0; i < sides.size(); ++i) out += "======= " + sides[i].label + eol + middle(versions[i + 1]);
  out += ">>>>>>> " + sides.back().label + eol;
  for (size_t i = ours.size() - after; i < ours.size(); ++i) out += ours[i];
  return out;
}

// What `git merge-file` makes of a three-way merge, taking theirs where the sides meet: the target's
// file with every change of one source merged in.
Result<std::string> merged_with_theirs(const fs::path& cwd, std::string_view ours, std::string_view base,
                                       std::string_view theirs) {
  const ScratchDir scratch = TRY(ScratchDir::create("merge-file"));
  GitArgs args{"merge-file", "-p", "--theirs", std::string(kEndOfOptions)};
  args.push_back(TRY(scratch.add_file("ours", ours)).string());
  args.push_back(TRY(scratch.add_file("base", base)).string());
  args.push_back(TRY(scratch.add_file("theirs", theirs)).string());
  const GitOutcome merged = TRY(run_git_with_status(cwd, args));
  // It exits with the number of blocks (none here), or above 127 when it fails.
  if (merged.exit_code() < 0 || merged.exit_code() > 127) return fail(git_outcome_failure_text(args, merged));
  return merged.stdout_bytes;
}

struct Layout {
  const fs::path& cwd;
  const std::vector<MergeSource>& sources;  // by name
  const std::map<std::string, std::string>& blobs;
};

// The one source whose merge alone met the target at this file, when no other source changed it.
const SourceChange* only_change_met_target(const Conflict& conflict) {
  if (conflict.changes.size() != 1 || conflict.changes.front().kind != SourceChange::Kind::met_target) return nullptr;
  return &conflict.changes.front();
}

// The stages of a conflicted file. Changed by one source only: the stages git's merge of that
// source alone gives it. Changed by several: the base's version, the target's, and the version of
// the first source (by name) that has the file. base: the base's version where no source's own
// merge gave one.
UnmergedStages stages_of(const Conflict& conflict, const std::optional<TreeEntry>& base) {
  if (const SourceChange* only = only_change_met_target(conflict)) return only->stages;
  UnmergedStages stages{base, conflict.target, std::nullopt};
  const auto met = std::ranges::find(conflict.changes, SourceChange::Kind::met_target, &SourceChange::kind);
  if (met != conflict.changes.end()) stages[0] = met->base;
  const auto with_file = std::ranges::find_if(conflict.changes, [](const SourceChange& c) { return c.theirs.has_value(); });
  if (with_file != conflict.changes.end()) stages[2] = with_file->theirs;
  return stages;
}

// The mode of a file several sides changed, as git merges modes: the one mode a side changed it
// to, else (no side, or sides that disagree) the target's.
std::string merged_mode(const std::optional<TreeEntry>& base, const std::optional<TreeEntry>& target,
                        const std::vector<const SourceChange*>& with_file) {
  std::set<std::string> changed;
  auto note = [&](const std::optional<TreeEntry>& entry) {
    if (entry && (!base || entry->mode != base->mode)) changed.insert(entry->mode);
  };
  note(target);
  for (const SourceChange* change : with_file) note(change->theirs);
  if (changed.size() == 1) return *changed.begin();
  return target ? target->mode : with_file.front()->theirs->mode;
}

// The file the worktree shows for a conflicted file: one git has, or a text to write; none when
// no side has a file there.
struct FileToShow {
  std::optional<TreeEntry> entry;
  std::optional<std::string> text;
  std::string mode;  // of the text
  // The sources' versions that neither the file nor a stage holds (each once, by source name):
  // each is moved aside to a file of its own.
  std::vector<SourceChange> aside;
};

Result<FileToShow> file_to_show(const Layout& at, const Conflict& conflict, const UnmergedStages& stages) {
  // Changed by one source only: the file git's merge of that source alone leaves.
  if (const SourceChange* only = only_change_met_target(conflict)) return FileToShow{only->shown, std::nullopt, {}, {}};
  // The sources that left a file there (one that deleted it shows in the stages only).
  std::vector<const SourceChange*> with_file;
  for (const auto& change : conflict.changes)
    if (change.theirs) with_file.push_back(&change);
  if (with_file.empty()) return FileToShow{conflict.target, std::nullopt, {}, {}};
  const std::string empty;
  auto text_of = [&](const std::optional<TreeEntry>& entry) -> const std::string* {
    if (!entry) return &empty;
    if (!entry->is_regular_file()) return nullptr;
    const auto blob = at.blobs.find(entry->oid);
    return blob == at.blobs.end() || holds_binary_bytes(blob->second) ? nullptr : &blob->second;
  };
  // As git keeps "ours" of a file it cannot merge line by line (the first source's where the target
  // has none); no stage holds the versions of the sources after the first that differ, so they
  // are moved aside.
  auto kept = [&] {
    FileToShow file{conflict.target ? conflict.target : with_file.front()->theirs, std::nullopt, {}, {}};
    for (const SourceChange* change : with_file) {
      auto same_version = [&](const SourceChange& other) { return other.theirs == change->theirs; };
      const bool held = change->theirs == stages[2] || change->theirs == file.entry ||
                        std::ranges::any_of(file.aside, same_version);
      if (!held) file.aside.push_back(*change);
    }
    return file;
  };
  const std::string* target_text = text_of(conflict.target);
  if (!target_text) return kept();
  // Each source's side: the target's file with that source's changes, as git merges them.
  std::vector<Side> sides;
  std::vector<const SourceChange*> changed;
  for (const SourceChange* change : with_file) {
    const std::string* theirs = text_of(change->theirs);
    if (!theirs) return kept();
    std::string side = *theirs;
    if (change->kind == SourceChange::Kind::met_target) {
      const std::string* base = text_of(change->stages[0]);
      const std::string* ours = text_of(change->stages[1]);
      if (!base || !ours) return kept();
      side = TRY(merged_with_theirs(at.cwd, *ours, *base, *theirs));
    }
    if (side == *target_text) continue;
    sides.push_back({at.sources[change->source].name, std::move(side)});
    changed.push_back(change);
  }
  const std::string mode = merged_mode(stages[0], conflict.target, with_file);
  if (sides.empty()) return FileToShow{std::nullopt, *target_text, mode, {}};
  if (sides.size() == 1) {
    // One source changed the text: the file git's merge of it leaves, where that merge met the target.
    const std::string* shown = changed.front()->kind == SourceChange::Kind::met_target && changed.front()->shown
                                   ? text_of(changed.front()->shown)
                                   : nullptr;
    return FileToShow{std::nullopt, shown ? *shown : std::move(sides.front().text), mode, {}};
  }
  return FileToShow{std::nullopt, conflict_block(*target_text, sides), mode, {}};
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
// of a folder's way is "<path>~HEAD" when the target had it, else "<path>~<the first source, by
// name, that has it>" (each "/" as "_"), whichever step moved which version, as `git merge` names
// them.
std::string wanted_name(const Conflict& conflict, const std::vector<MergeSource>& sources) {
  if (!conflict.moved_from) return conflict.traced;
  std::string label = "HEAD";
  if (!conflict.target) {
    const auto with_file = std::ranges::find_if(conflict.changes, [](const SourceChange& c) { return c.theirs.has_value(); });
    if (with_file != conflict.changes.end()) label = moved_aside_label(sources[with_file->source].name);
  }
  return *conflict.moved_from + "~" + label;
}

// A place for each conflicted file that the merged tree has room for. A file that stays where
// the merge left it has it. Another (a file moved out of a folder's way, or one the merge
// deleted) could meet a folder where it would go, or a file where one of its folders would go:
// the first name in the way then gets "_0", "_1", ... when it already ends in git's "~<label>",
// else "~HEAD" (then "~HEAD_0", ...), as git moves a file out of a folder's way.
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
      const std::string stem = labelled ? *blocked : *blocked + "~HEAD";
      for (int n = labelled ? 0 : -1;; ++n) {
        const std::string aside = n < 0 ? stem : stem + "_" + std::to_string(n);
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

// What the histories' common base holds at each conflicted file's path in the target (else at
// the path where the merge left it).
Result<std::vector<std::optional<TreeEntry>>> base_versions(const fs::path& cwd, const std::string& target,
                                                           const std::vector<MergeSource>& sources,
                                                           const std::vector<Conflict>& conflicts) {
  GitArgs args{"merge-base", "--octopus", std::string(kEndOfOptions), target};
  for (const auto& source : sources) args.push_back(source.commit);
  const std::string base = trimmed(TRY(run_git(cwd, args)));
  std::set<std::string> paths;
  for (const auto& conflict : conflicts) paths.insert(conflict.origin.value_or(conflict.traced));
  const PathsInTree found = TRY(look_up_paths(cwd, base, paths));
  std::vector<std::optional<TreeEntry>> versions;
  for (const auto& conflict : conflicts) {
    const auto file = found.files.find(conflict.origin.value_or(conflict.traced));
    versions.push_back(file == found.files.end() ? std::nullopt : std::optional(file->second));
  }
  return versions;
}

}  // namespace

Result<MergeState> lay_out_conflicts(const fs::path& cwd, const std::string& target,
                                     const std::vector<MergeSource>& given, const std::vector<SourceMerge>& given_own,
                                     const SequentialMerge& merged) {
  if (merged.conflicted.empty()) return MergeState{merged.tree, {}};
  // The sources by name, so that nothing depends on the order they are listed in.
  std::vector<size_t> order(given.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](size_t i) { return given[i].name; });
  std::vector<MergeSource> sources;
  std::vector<SourceMerge> own;
  for (size_t i : order) sources.push_back(given[i]), own.push_back(given_own[i]);
  std::vector<Conflict> conflicts = TRY(collect_conflicts(cwd, target, merged));
  for (size_t source = 0; source < sources.size(); ++source)
    TRY(add_source_changes(cwd, source, own[source], conflicts));
  const std::vector<std::optional<TreeEntry>> bases = TRY(base_versions(cwd, target, sources, conflicts));
  std::set<std::string> oids;
  for (const auto& conflict : conflicts) {
    if (conflict.target) oids.insert(conflict.target->oid);
    for (const auto& change : conflict.changes) {
      for (const auto* entry : {&change.base, &change.theirs, &change.shown})
        if (*entry) oids.insert((*entry)->oid);
      for (const auto& stage : change.stages)
        if (stage) oids.insert(stage->oid);
    }
  }
  const std::map<std::string, std::string> blobs = TRY(read_blobs(cwd, oids));
  const Layout layout{cwd, sources, blobs};
  std::vector<UnmergedStages> stages;
  std::vector<FileToShow> shown;
  std::vector<std::string> texts;
  for (size_t i = 0; i < conflicts.size(); ++i) {
    stages.push_back(stages_of(conflicts[i], bases[i]));
    FileToShow& file = shown.emplace_back(TRY(file_to_show(layout, conflicts[i], stages.back())));
    if (file.text) texts.push_back(std::move(*file.text));
  }
  const std::vector<std::string> written = TRY(write_blobs(cwd, texts));

  std::vector<std::string> wanted;
  for (const auto& conflict : conflicts) wanted.push_back(wanted_name(conflict, sources));
  // A version moved aside is a conflicted file of its own, "<path>~<source>", holding that
  // source's version as its file and its stage 3, as git moves aside one of two kinds of file.
  for (size_t i = 0, count = conflicts.size(); i < count; ++i) {
    std::vector<SourceChange> aside = std::move(shown[i].aside);
    for (SourceChange& change : aside) {
      const std::optional<TreeEntry> version = change.theirs;
      conflicts.push_back({{}, wanted[i], wanted[i], std::nullopt, std::nullopt, {std::move(change)}});
      wanted.push_back(wanted_name(conflicts.back(), sources));
      stages.push_back({std::nullopt, std::nullopt, version});
      shown.push_back({version, std::nullopt, {}, {}});
    }
  }
  const std::vector<std::string> places = TRY(place_files(cwd, merged.tree, conflicts, wanted));
  std::map<std::string, std::optional<TreeEntry>> edits;
  for (const auto& conflict : conflicts)
    for (const auto& tree_path : conflict.tree_paths) edits[tree_path] = std::nullopt;
  MergeState state;
  for (size_t i = 0, next_written = 0; i < conflicts.size(); ++i) {
    std::optional<TreeEntry> file = shown[i].entry;
    if (shown[i].text) file = TreeEntry{shown[i].mode, written[next_written++]};
    // Nothing is made up: a path no side has a file at gets none, and one no side has a version
    // of at all is no conflict.
    if (file) edits[places[i]] = file;
    if (stages[i][0] || stages[i][1] || stages[i][2]) state.unmerged.push_back({places[i], stages[i]});
  }
  state.tree = TRY(edit_tree(cwd, merged.tree, edits));
  std::ranges::sort(state.unmerged, {}, &UnmergedPath::path);
  return state;
}

}  // namespace git_workspace
