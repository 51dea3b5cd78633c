/*
 * Runs git to compare two commits or read one commit's tree, and turns the output into records. A
 * comparison starts with diff_name_status, which also refuses option-like revisions, so the later
 * git calls of the same comparison rely on it having run first. Its entries are then joined by
 * path with the numstat counts and, when content is wanted, with hunks cut from patch text. The
 * parsers take plain text and run no git, and no state is kept between calls.
 */
#include "git/diff.h"

#include "common/text_forms.h"
#include "common/utf8.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace git_workspace {

namespace {

// Checks from before to, so when both would be refused the error is the one for from.
Status refuse_option_revisions(std::string_view from, std::string_view to) {
  TRY(refuse_option_revision(from));
  return refuse_option_revision(to);
}

// The separator keeps the path from being read as a revision, and the literal pathspec keeps
// characters such as "*" in a file name from matching other files. The revisions are not checked
// here: the caller must have refused option-like ones already.
GitArgs patch_args(std::string_view from, std::string_view to, std::string_view path) {
  return {"diff", std::string(kEndOfOptions), std::string(from), std::string(to), std::string(kPathSeparator),
          literal_pathspec(path)};
}

// Looks under the entry's own path first, then under its old path, and reads 0 and 0 when neither
// is listed. Without an old path the second lookup merely repeats the first.
std::pair<uint64_t, uint64_t> counts_for(const NameStatusEntry& entry, const NumstatTable& table) {
  if (auto it = table.find(entry.path); it != table.end()) return it->second;
  if (auto it = table.find(entry.old_path.value_or(entry.path)); it != table.end()) return it->second;
  return {0, 0};
}

// The fields of git's -z output: each ends with a NUL (a last one without it is kept).
std::vector<std::string_view> nul_fields(std::string_view bytes) {
  // The fields are views into bytes, so the caller's buffer must outlive them. "a\0b\0" gives "a"
  // and "b" with no empty field at the end, while "a\0\0b" keeps the empty one in the middle.
  std::vector<std::string_view> fields;
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    fields.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return fields;
}

bool looks_binary(std::string_view patch) { return patch.find("Binary files") != std::string_view::npos; }

// The patch text of each path, as `git diff from to -- path` prints it, from one whole-commit
// `git diff`. Renames are not followed there, so a renamed file reads as the addition of its new
// path, just as a diff limited to that path sees it. The patch sections come in the order of the
// --no-renames name-status listing; a type change prints two sections under one header, kept together.
Result<std::unordered_map<std::string, std::string>> patches_by_path(const std::filesystem::path& repo_path,
                                                                     std::string_view from, std::string_view to) {
  // This listing and the patch below must use the same rename setting and the same revisions,
  // because sections are matched to paths purely by position.
  std::string listing = TRY(run_git(repo_path, {"diff", "--no-renames", "--name-only", "-z",
                                                std::string(kEndOfOptions), std::string(from), std::string(to)}));
  std::vector<std::string_view> paths = nul_fields(listing);
  if (!paths.empty() && paths.back().empty()) paths.pop_back();
  std::string patch = TRY(run_git(
      repo_path, {"diff", "--no-renames", std::string(kEndOfOptions), std::string(from), std::string(to)}));

  // Body lines of a patch always start with a marker character, so a line that opens with
  // "diff --git " is always the header of the next section.
  std::vector<std::pair<std::string_view, std::string_view>> sections;  // header line, whole section
  std::string_view text = patch;
  size_t start = text.starts_with("diff --git ") ? 0 : text.find("\ndiff --git ");
  // The match begins at the line break, so one step forward puts start on the "d" of the header.
  if (start != std::string_view::npos && start != 0) ++start;
  while (start != std::string_view::npos && start < text.size()) {
    // The pattern includes the preceding line break, so the header at start itself is not found
    // again. The line break belongs to the current section, hence end is next + 1.
    size_t next = text.find("\ndiff --git ", start);
    size_t end = next == std::string_view::npos ? text.size() : next + 1;
    std::string_view section = text.substr(start, end - start);
    std::string_view header = section.substr(0, section.find('\n'));
    // Two neighbouring sections with the same header are one path, for example a file turned into
    // a symbolic link. Both views lie in the same buffer without a gap, so the earlier one is
    // stretched to the new end. Kept apart, they would make the section count exceed the path
    // count and no patch would be returned.
    if (!sections.empty() && sections.back().first == header)
      sections.back().second = text.substr(sections.back().second.data() - text.data(),
                                           end - (sections.back().second.data() - text.data()));
    else
      sections.push_back({header, section});
    start = next == std::string_view::npos ? next : next + 1;
  }

  std::unordered_map<std::string, std::string> by_path;
  if (sections.size() != paths.size()) return by_path;  // cannot pair them up: no patches rather than wrong ones
  // Copies are needed because the paths and sections are views into listing and patch, which end
  // with this function.
  for (size_t i = 0; i < paths.size(); ++i) by_path.emplace(std::string(paths[i]), std::string(sections[i].second));
  return by_path;
}

}  // namespace

Result<std::vector<NameStatusEntry>> diff_name_status(const std::filesystem::path& repo_path, std::string_view from,
                                                      std::string_view to) {
  // diff_commits and diff_file_between_commits pass the same revisions to git again without
  // checking them, and depend on this refusal.
  TRY(refuse_option_revisions(from, to));
  std::string out = TRY(run_git(
      repo_path, {"diff", "--name-status", "-z", std::string(kEndOfOptions), std::string(from), std::string(to)}));
  return parse_name_status_z(out);
}

// Walks the fields with one index: a status field, then one or two path fields.
// "M\0a\0R100\0b\0c\0" gives a modified "a", then "c" renamed from "b"; only the first letter
// counts, so the score is ignored.
std::vector<NameStatusEntry> parse_name_status_z(std::string_view bytes) {
  std::vector<NameStatusEntry> entries;
  auto fields = nul_fields(bytes);
  for (size_t i = 0; i < fields.size();) {
    std::string_view letters = fields[i++];
    if (letters.empty()) continue;
    // Renames and copies name two paths, everything else one.
    size_t paths = letters[0] == 'R' || letters[0] == 'C' ? 2 : 1;
    // The record is incomplete, so reading on would run past the fields; the entries gathered so
    // far are still returned.
    if (i + paths > fields.size()) break;
    std::string first(fields[i]);
    switch (letters[0]) {
      case 'A': entries.push_back({first, std::nullopt, FileStatus::Added}); break;
      case 'D': entries.push_back({first, std::nullopt, FileStatus::Deleted}); break;
      // Git puts the old path first, so the second field becomes path and the first old_path.
      case 'R': entries.push_back({std::string(fields[i + 1]), first, FileStatus::Renamed}); break;
      default: entries.push_back({first, std::nullopt, FileStatus::Modified}); break;
    }
    // A copy steps over both of its paths although only the first is used; otherwise the second
    // would be taken for the next status.
    i += paths;
  }
  return entries;
}

// An ordinary record is one field, "3\t1\ta.txt". A rename is three: "3\t1\t" with an empty path,
// then the old path, then the new one.
NumstatTable parse_numstat_z(std::string_view bytes) {
  NumstatTable table;
  auto fields = nul_fields(bytes);
  for (size_t i = 0; i < fields.size();) {
    std::string_view record = fields[i++];
    size_t tab1 = record.find('\t');
    // Only the first two tabs separate columns; further tabs belong to the path, which is possible
    // because -z output does not quote names.
    size_t tab2 = tab1 == std::string_view::npos ? tab1 : record.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    // Binary files have "-" in both columns, which does not parse as a number and so reads as 0.
    std::pair<uint64_t, uint64_t> counts{parse_u64(record.substr(0, tab1)).value_or(0),
                                         parse_u64(record.substr(tab1 + 1, tab2 - tab1 - 1)).value_or(0)};
    std::string_view path = record.substr(tab2 + 1);
    if (path.empty()) {
      // A rename: the old path and the new path follow as fields of their own.
      if (i + 2 > fields.size()) break;
      // At this point i is on the old path, so i + 1 is the new one. Keying by the new path is
      // what lets counts_for find a rename at its first lookup.
      path = fields[i + 1];
      i += 2;
    }
    table[std::string(path)] = counts;
  }
  return table;
}

std::vector<NameStatusEntry> parse_name_status(std::string_view text) {
  std::vector<NameStatusEntry> entries;
  for (std::string_view line : split_lines(text)) {
    if (common::is_blank(line)) continue;
    auto fields = split_all(line, '\t');
    // A missing column reads as an empty string, so a line cut short still yields an entry, unlike
    // in parse_name_status_z, which drops it.
    auto field = [&](size_t i) { return std::string(i < fields.size() ? fields[i] : std::string_view()); };
    // Only the first letter decides, so "R100" is handled as "R". A line that starts with a tab
    // has no letter and falls to the modified case.
    char letter = fields[0].empty() ? '\0' : fields[0][0];
    switch (letter) {
      case 'A': entries.push_back({field(1), std::nullopt, FileStatus::Added}); break;
      case 'D': entries.push_back({field(1), std::nullopt, FileStatus::Deleted}); break;
      case 'R': entries.push_back({field(2), field(1), FileStatus::Renamed}); break;
      default: entries.push_back({field(1), std::nullopt, FileStatus::Modified}); break;
    }
  }
  return entries;
}

NumstatTable parse_numstat(std::string_view text) {
  NumstatTable table;
  for (std::string_view line : split_lines(text)) {
    if (common::is_blank(line)) continue;
    auto fields = split_all(line, '\t');
    if (fields.size() < 3) continue;
    // The last field is stored as it stands, so a rename keeps a key such as "dir/{a => b}/f";
    // rename_notation_new_path turns that into the new path.
    table[std::string(fields.back())] = {parse_u64(fields[0]).value_or(0), parse_u64(fields[1]).value_or(0)};
  }
  return table;
}

// Tries the brace form first: "src/{a => b}/f.c" splits into prefix "src/", inner "b" and suffix
// "/f.c", giving "src/b/f.c". For "a/{b => }/c" the inner part is empty, so one slash is dropped
// and the result is "a/c".
std::string rename_notation_new_path(std::string_view key) {
  constexpr std::string_view arrow = " => ";
  size_t open = key.find('{');
  // Each search starts at the previous hit and is skipped if that one failed, so close is set only
  // when brace, arrow and brace occur in this order.
  size_t mid = open == std::string_view::npos ? std::string_view::npos : key.find(arrow, open);
  size_t close = mid == std::string_view::npos ? std::string_view::npos : key.find('}', mid);
  if (close != std::string_view::npos) {
    std::string_view prefix = key.substr(0, open);
    std::string_view inner = key.substr(mid + arrow.size(), close - mid - arrow.size());
    std::string_view suffix = key.substr(close + 1);
    // "a/{ => b}/c" and "{old => }/f": an empty side leaves a doubled or leading separator.
    if (inner.empty() && suffix.starts_with('/') && (prefix.empty() || prefix.ends_with('/')))
      suffix.remove_prefix(1);
    return std::string(prefix) + std::string(inner) + std::string(suffix);
  }
  // Reached also when braces are present but do not enclose an arrow; then everything after the
  // first arrow is the new path.
  size_t plain = key.find(arrow);
  if (plain == std::string_view::npos) return std::string(key);
  return std::string(key.substr(plain + arrow.size()));
}

std::pair<uint64_t, uint64_t> parse_range(std::string_view range) {
  auto pieces = split_all(range, ',');
  uint64_t start = parse_u64(pieces[0]).value_or(0);
  // Unified diffs leave out a count of 1, so "12" means (12, 1), whereas "12,0" stays (12, 0), a
  // side with no lines.
  uint64_t count = pieces.size() > 1 ? parse_u64(pieces[1]).value_or(1) : 1;
  return {start, count};
}

// Collects lines into the hunk opened by the latest header. "@@ -10,2 +10,3 @@ int f()" gives old
// 10 and 2, new 10 and 3; the words after the ranges are not kept.
std::vector<DiffHunk> parse_hunks(std::string_view patch) {
  std::vector<DiffHunk> hunks;
  std::optional<DiffHunk> current;
  for (std::string_view line : split_lines(patch)) {
    // Body lines begin with a space, "+", "-" or a backslash, so a changed line containing "@@" is
    // not mistaken for a header.
    if (line.size() > 1 && line.starts_with("@@")) {
      if (current) hunks.push_back(std::move(*current));
      // Moving out of the optional leaves it engaged. Without the reset, lines after a header that
      // is then rejected would be added to the moved-from hunk.
      current.reset();
      std::string_view header = common::utf8::trim(line.substr(2));
      while (header.ends_with("@@")) header.remove_suffix(2);
      header = common::utf8::trim(header);
      std::vector<std::string_view> words = split_words(header);
      // With no two ranges to read, no hunk is opened and the lines up to the next header are
      // dropped.
      if (words.size() < 2) continue;
      std::string_view old_range = words[0], new_range = words[1];
      while (old_range.starts_with('-')) old_range.remove_prefix(1);
      while (new_range.starts_with('+')) new_range.remove_prefix(1);
      DiffHunk hunk;
      std::tie(hunk.old_start, hunk.old_lines) = parse_range(old_range);
      std::tie(hunk.new_start, hunk.new_lines) = parse_range(new_range);
      current = std::move(hunk);
      continue;
    }
    if (!current) continue;
    current->content.append(line);
    current->content.push_back('\n');
  }
  // A hunk is stored when the next header arrives, so the last one has to be stored here.
  if (current) hunks.push_back(std::move(*current));
  return hunks;
}

DiffResult build_diff_result(std::string_view from, std::string_view to, std::vector<FileDiff> files) {
  DiffResult result;
  result.from_node = std::string(from);
  result.to_node = std::string(to);
  result.relationship = DiffRelationship::Unrelated;
  for (const FileDiff& f : files) {
    switch (f.status) {
      case FileStatus::Added: ++result.stats.files_added; break;
      case FileStatus::Modified:
      // Renames have no counter of their own and are counted as modified.
      case FileStatus::Renamed: ++result.stats.files_modified; break;
      case FileStatus::Deleted: ++result.stats.files_deleted; break;
      case FileStatus::Unchanged: break;
    }
    result.stats.total_additions += f.additions;
    result.stats.total_deletions += f.deletions;
  }
  // Moved only after the loop, which still reads the files for the totals.
  result.files = std::move(files);
  return result;
}

Result<DiffResult> diff_commits(const std::filesystem::path& repo_path, std::string_view from, std::string_view to,
                                bool include_content) {
  auto entries = TRY(diff_name_status(repo_path, from, to));
  std::string numstat = TRY(run_git(
      repo_path, {"diff", "--numstat", "-z", std::string(kEndOfOptions), std::string(from), std::string(to)}));
  NumstatTable table = parse_numstat_z(numstat);

  // A failed patch call is the diff's failure: answering files without hunks would show the
  // content as unchanged.
  std::unordered_map<std::string, std::string> patches;
  if (include_content) patches = TRY(patches_by_path(repo_path, from, to));

  std::vector<FileDiff> files;
  files.reserve(entries.size());
  for (NameStatusEntry& entry : entries) {
    FileDiff file;
    std::tie(file.additions, file.deletions) = counts_for(entry, table);
    if (include_content) {
      // A path without a patch gives an empty view, and so an empty hunk list. Hunks stay absent
      // for binary files and when content was not asked for.
      auto found = patches.find(entry.path);
      std::string_view patch = found == patches.end() ? std::string_view() : std::string_view(found->second);
      file.is_binary = looks_binary(patch);
      if (!file.is_binary) file.hunks = parse_hunks(patch);
    }
    // The paths are moved out last, since the count and patch lookups above need them in the
    // entry.
    file.path = std::move(entry.path);
    file.old_path = std::move(entry.old_path);
    file.status = entry.status;
    file.truncated = false;
    files.push_back(std::move(file));
  }
  return build_diff_result(from, to, std::move(files));
}

Result<FileDiff> diff_file_between_commits(const std::filesystem::path& repo_path, std::string_view from,
                                           std::string_view to, std::string_view file_path) {
  auto entries = TRY(diff_name_status(repo_path, from, to));
  const NameStatusEntry* found = nullptr;
  for (const auto& e : entries) {
    // Either side of a rename matches, and the first matching entry wins. found points into
    // entries, which must stay unchanged until its fields are copied below.
    if (e.path == file_path || (e.old_path && *e.old_path == file_path)) {
      found = &e;
      break;
    }
  }
  if (!found) return fail("File not found in diff: " + std::string(file_path));

  // Limited to the requested path, git sees just one side of a rename: the new path reads as an
  // addition, the old path as a deletion.
  std::string patch = TRY(run_git(repo_path, patch_args(from, to, file_path)));
  std::string numstat =
      TRY(run_git(repo_path, {"diff", "--numstat", "-z", std::string(kEndOfOptions), std::string(from), std::string(to),
                              std::string(kPathSeparator), literal_pathspec(file_path)}));
  NumstatTable table = parse_numstat_z(numstat);

  FileDiff file;
  file.path = found->path;
  file.old_path = found->old_path;
  file.status = found->status;
  // Looked up by the requested path rather than found->path, because the limited numstat lists
  // that one. Asking for the old path of a rename thus gives the counts of its deletion. Without a
  // row the counts stay 0.
  if (auto it = table.find(std::string(file_path)); it != table.end())
    std::tie(file.additions, file.deletions) = it->second;
  // Set even for a binary file, where the list is empty; diff_commits leaves it absent there.
  file.hunks = parse_hunks(patch);
  file.is_binary = looks_binary(patch);
  file.truncated = false;
  return file;
}

Result<std::vector<std::string>> list_files_at_commit(const std::filesystem::path& repo_path,
                                                      std::string_view commit) {
  TRY(refuse_option_revision(commit));
  // With -r git descends into directories and lists their contents instead of the directories
  // themselves.
  std::string out =
      TRY(run_git(repo_path, {"ls-tree", "-r", "--name-only", "-z", std::string(kEndOfOptions), std::string(commit)}));
  std::vector<std::string> paths;
  for (std::string_view path : nul_fields(out)) paths.emplace_back(path);
  return paths;
}

Result<std::string> show_file_at_commit(const std::filesystem::path& repo_path, std::string_view commit,
                                        std::string_view file_path) {
  TRY(refuse_option_revision(commit));
  // Commit and path form one "commit:path" argument, so checking the commit also covers how the
  // argument begins. A path the commit lacks comes back as git's error.
  return run_git(repo_path, {"show", std::string(kEndOfOptions), std::string(commit) + ":" + std::string(file_path)});
}

}  // namespace git_workspace
