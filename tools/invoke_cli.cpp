/*
 * Turns the argument list into an Options value and ranks registered command names by edit
 * distance for a name that was not found. Parsing checks only the shape of the line; main looks
 * the command up and parses its JSON afterwards, and prints the problems returned from here.
 */
#include "invoke_cli.h"

#include <algorithm>
#include <numeric>

namespace invoke_cli {

namespace {

constexpr std::string_view kDataDir = "--data-dir";

// Keeps one row of the distance table: after pass i, row[j] is the cost of turning the first i
// characters of a into the first j of b. For "ab" against "b" the row goes 0 1, 1 1, 2 1, giving
// 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before being overwritten, as the next column needs it as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

Result<Options> parse(const std::vector<std::string>& args) {
  Options options;
  bool data_dir_seen = false, session_seen = false;
  size_t i = 0;
  // Stops at the first argument without a leading dash, so in "name --session" the second word
  // becomes args_text, not an option.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--session") {
      if (session_seen) return fail("option `--session` given twice");
      session_seen = options.session = true;
    } else if (arg == kDataDir || arg.starts_with(std::string(kDataDir) + "=")) {
      if (data_dir_seen) return fail("option `--data-dir` given twice");
      data_dir_seen = true;
      std::string value;
      if (arg == kDataDir) {
        // A following option is not taken for the folder: "--data-dir --session" lacks its value.
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("-"))
          return fail("option `--data-dir` needs a value");
        value = args[++i];
      } else {
        // Unlike the two-argument form, this one accepts a value starting with a dash:
        // "--data-dir=-x" gives "-x".
        value = arg.substr(kDataDir.size() + 1);
        if (value.empty()) return fail("option `--data-dir` needs a value");
      }
      options.data_dir = value;
    } else {
      return fail("unknown option `" + arg + "`");
    }
  }
  // Checked after the loop, so a bad option still fails beside --help, while words after the
  // options are ignored.
  if (options.help) return options;
  if (options.session) {
    if (i < args.size()) return fail("--session takes no command");
    return options;
  }
  if (i >= args.size()) return fail("missing command");
  options.command = args[i++];
  if (i < args.size()) options.args_text = args[i++];
  if (i < args.size()) return fail("unexpected argument `" + args[i] + "`");
  return options;
}

std::string usage() {
  return "usage: quillbay-invoke [--data-dir DIR] <command> ['<json args>']\n"
         "       quillbay-invoke [--data-dir DIR] --session\n"
         "       quillbay-invoke --help\n";
}

std::vector<std::string> closest_names(const command_registry::CommandTable& table, std::string_view name,
                                       size_t count) {
  std::vector<std::pair<size_t, const command_registry::Command*>> ranked;
  for (const auto& command : table.commands()) ranked.emplace_back(edit_distance(name, command.name), &command);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (size_t k = 0; k < ranked.size() && k < count; ++k) names.push_back(ranked[k].second->name);
  return names;
}

}  // namespace invoke_cli
