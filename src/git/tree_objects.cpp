/*
 * Answers questions about git's trees and makes new ones by running git's plumbing commands and
 * parsing what they print. The functions keep no state between calls and do not call one another;
 * a caller carries object ids from one to the next, for example from write_blobs into the entries
 * given to edit_tree. Path listings are read with NUL separators, since a path may hold spaces or
 * line breaks. Output without the expected form ends the call with an error, so a caller gets a
 * whole result or none.
 */
#include "git/tree_objects.h"

#include <algorithm>

#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/scratch_dir.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// Paths per ls-tree call, so that no argument list grows past what the system takes.
constexpr size_t kPathsPerCall = 500;
// git's merges look for renames among this many files at most (merge.renameLimit's default);
// diff-tree's own default is lower.
constexpr std::string_view kRenameLimit = "-l7000";

std::unexpected<std::string> unexpected_output(const GitArgs& args, std::string_view what) {
  return fail(git_failure_text(args, "unexpected output: " + std::string(what)));
}

}  // namespace

// Asks in batches: 1,200 paths take three calls, of 500, 500 and 200, whose answers gather in one
// result. An empty set runs no git and finds nothing.
Result<PathsInTree> look_up_paths(const fs::path& cwd, std::string_view tree, const std::set<std::string>& paths) {
  PathsInTree found;
  for (auto next = paths.begin(); next != paths.end();) {
    GitArgs args{"ls-tree", "-z", "--full-tree", std::string(tree), std::string(kPathSeparator)};
    for (size_t n = 0; n < kPathsPerCall && next != paths.end(); ++n) args.push_back(literal_pathspec(*next++));
    const std::string out = TRY(run_git_bytes(cwd, args));
    // "<mode> <type> <oid>\t<path>"; a folder given as a path lists what it holds.
    for (std::string_view record : split_all(out, '\0')) {
      if (record.empty()) continue;
      const size_t tab = record.find('\t');
      const auto fields = split_words(record.substr(0, tab == std::string_view::npos ? 0 : tab));
      if (tab == std::string_view::npos || fields.size() != 3) return unexpected_output(args, record);
      std::string path(record.substr(tab + 1));
      // Asked for both src and src/a.cpp, git may list only the second; its parent, being an asked
      // path, is then known to be a folder. This comes before the skip below, as the listed path
      // itself may not have been asked for.
      if (const size_t slash = path.rfind('/'); slash != std::string::npos && paths.contains(path.substr(0, slash)))
        found.folders.insert(path.substr(0, slash));
      if (!paths.contains(path)) continue;
      if (fields[1] == "tree") {
        found.folders.insert(std::move(path));
      } else {
        found.files.emplace(std::move(path), TreeEntry{std::string(fields[0]), std::string(fields[2])});
      }
    }
  }
  return found;
}

Result<TreeChanges> changes_between(const fs::path& cwd, std::string_view from, std::string_view to) {
  const GitArgs args{"diff-tree", "-r", "-z", "-M", std::string(kRenameLimit), std::string(from), std::string(to)};
  const std::string out = TRY(run_git_bytes(cwd, args));
  // ":<mode> <mode> <oid> <oid> <status>", then the path, and a second path for a rename.
  const auto fields = split_all(out, '\0');
  // A file that kept its path, such as one with status M, appears in none of the four collections.
  TreeChanges changes;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    const auto words = split_words(fields[i]);
    if (!fields[i].starts_with(':') || words.size() != 5 || words[4].empty() || i + 1 >= fields.size())
      return unexpected_output(args, fields[i]);
    const char status = words[4].front();
    const std::string path(fields[++i]);
    if (status == 'R' || status == 'C') {
      if (i + 1 >= fields.size()) return unexpected_output(args, fields[i - 1]);
      const std::string to_path(fields[++i]);
      // A copy's source stays where it was, so only the new path counts, as an added file.
      if (status == 'C') {
        changes.added.insert(to_path);
        continue;
      }
      changes.renamed_to[path] = to_path;
      changes.renamed_from[to_path] = path;
    } else if (status == 'A') {
      changes.added.insert(path);
    } else if (status == 'D') {
      changes.deleted.insert(path);
    }
  }
  return changes;
}

// One git process answers for the whole set, in the order asked. An object git lacks is answered
// with two words instead of three, which fails the whole call.
Result<std::map<std::string, std::string>> read_blobs(const fs::path& cwd, const std::set<std::string>& oids) {
  std::map<std::string, std::string> blobs;
  if (oids.empty()) return blobs;
  std::string request;
  for (const auto& oid : oids) (request += oid) += '\n';
  const GitArgs args{"cat-file", "--batch"};
  const std::string out = TRY(run_git_bytes(cwd, args, {.input = std::move(request)}));
  // Each answer: "<oid> <type> <size>\n", the bytes, "\n".
  std::string_view rest = out;
  for (size_t n = 0; n < oids.size(); ++n) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return unexpected_output(args, rest);
    const auto header = split_words(rest.substr(0, end));
    const auto size = header.size() == 3 ? parse_u64(header[2]) : std::nullopt;
    if (!size || rest.size() < end + 1 + *size + 1) return unexpected_output(args, rest.substr(0, end));
    blobs.emplace(std::string(header[0]), std::string(rest.substr(end + 1, *size)));
    // With a 40-digit id, a header ending in "blob 5" puts end at 47, the bytes at 48 and the next
    // header at 47 + 1 + 5 + 1 = 54. The size marks the end because a blob may hold line breaks.
    rest.remove_prefix(end + 1 + *size + 1);
  }
  return blobs;
}

Result<std::vector<std::string>> write_blobs(const fs::path& cwd, const std::vector<std::string>& texts) {
  std::vector<std::string> oids;
  if (texts.empty()) return oids;
  // hash-object reads the bytes from files: one per text, in a scratch folder of this call's own.
  const ScratchDir scratch = TRY(ScratchDir::create("merge-blobs"));
  std::string paths;
  // The files are named 0, 1, 2 and so on, and their paths go out in that order, which is all that
  // ties each returned id to its text.
  for (size_t i = 0; i < texts.size(); ++i) (paths += TRY(scratch.add_file(std::to_string(i), texts[i])).string()) += '\n';
  const GitArgs args{"hash-object", "-w", "--no-filters", "--stdin-paths"};
  const std::string out = TRY(run_git(cwd, args, {.input = std::move(paths)}));
  for (std::string_view line : split_all(out, '\n'))
    if (!line.empty()) oids.emplace_back(line);
  if (oids.size() != texts.size() || !std::ranges::all_of(oids, [](const std::string& oid) { return is_object_id(oid); }))
    return unexpected_output(args, trimmed(out));
  return oids;
}

// The steps share one scratch index and must run in this order: read-tree fills it from base,
// update-index changes it, write-tree stores the outcome as a tree.
Result<std::string> edit_tree(const fs::path& cwd, std::string_view base,
                              const std::map<std::string, std::optional<TreeEntry>>& edits) {
  if (edits.empty()) return std::string(base);
  const ScratchDir scratch = TRY(ScratchDir::create("merge-index"));
  const GitRunOptions own_index{.index_file = scratch.path() / "index"};
  TRY(run_git(cwd, {"read-tree", std::string(base)}, own_index));
  std::string input;
  // Each record is mode, object id, tab, path, NUL. A removal still carries an id of the
  // repository's length, taken from base, so base has to be a full object id and not a name such
  // as HEAD.
  for (const auto& [path, entry] : edits) {
    // Mode 0 removes the path.
    input += entry ? entry->mode + " " + entry->oid : "0 " + std::string(base.size(), '0');
    ((input += '\t') += path) += '\0';
  }
  GitRunOptions with_input = own_index;
  with_input.input = std::move(input);
  TRY(run_git(cwd, {"update-index", "-z", "--index-info"}, with_input));
  const GitArgs write{"write-tree"};
  const std::string tree = trimmed(TRY(run_git(cwd, write, own_index)));
  if (!is_object_id(tree)) return unexpected_output(write, tree);
  return tree;
}

}  // namespace git_workspace
