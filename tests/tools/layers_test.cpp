// The back end's folders form layers, and each folder may include headers only from its own layer
// or a lower one; the folders' includes must not form a cycle. The folder libraries of
// cmake/Subsystems.cmake follow the same layers and link one way only. Every folder under src/ must
// be placed here, so a new folder is a deliberate choice of layer, and an include between two folders
// of one layer must be listed. Includes count in every spelling the preprocessor accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Folder (relative to src/) -> layer. A file belongs to the longest folder that contains it.
const std::map<std::string, int> kLayers = {
    // 0: shared helpers and the platform's directories
    {"common", 0},
    {"platform", 0},
    // 1: foundations
    {"db", 1},
    {"process", 1},
    {"log", 1},
    {"net", 1},
    // 2: services
    {"app", 2},
    {"ipc", 2},
    {"git", 2},
    // 3: subsystems
    {"agents", 3},
    {"graph", 3},
    {"settings", 3},
    {"login", 3},
    {"sync", 3},
    {"diagnostics", 3},
    {"launch", 3},
    {"thread_control", 3},
    {"codex_adapter", 3},
    {"runtime_env", 3},
    {"provider_limits", 3},
    {"runtime_model_catalog", 3},
    {"mcp", 3},
    {"merge_review", 3},
    {"terminal", 3},
    // 4: composition: the page's commands over the subsystems, and the set-up sequence
    {"commands", 4},
    {"compose", 4},
    // 5: front doors
    {"shell", 5},
};

// The includes allowed between two folders of one layer (from -> to). Any other same-layer include is
// a new dependency between peers: place it here deliberately, or move the shared part down a layer.
const std::set<std::pair<std::string, std::string>> kSameLayerEdges = {
    {"platform", "common"},
    {"ipc", "app"},
    {"agents", "graph"},
    {"agents", "login"},
    {"agents", "runtime_env"},
    {"agents", "sync"},  // finalisation stores a run's insight candidates
    {"launch", "agents"},
    {"launch", "graph"},
    {"login", "runtime_env"},
    {"mcp", "agents"},  // artifacts are folded into the run as its own events
    {"mcp", "graph"},   // the commit tools read the imported commit graph
    {"mcp", "thread_control"},  // orchestration tools call thread control
    {"merge_review", "agents"},
    {"provider_limits", "login"},
    {"provider_limits", "runtime_env"},
    {"runtime_model_catalog", "login"},
    {"runtime_model_catalog", "runtime_env"},
    {"sync", "login"},
    {"thread_control", "agents"},
    {"thread_control", "launch"},
    {"thread_control", "login"},
    {"compose", "commands"},  // the command table is built from every subsystem's commands
};

// The domain folders: the subsystems of layer 3 and git. Their page commands are glue that belongs to
// the layer composing the command table, so none of them includes the command registry (ipc/).
bool is_domain_folder(const std::string& folder) {
  return folder == "git" || (kLayers.contains(folder) && kLayers.at(folder) == 3);
}

fs::path source_root() { return fs::path(QB_SOURCE_DIR) / "src"; }

// The folder a path (relative to src/) belongs to: the longest listed prefix, or "" for none.
std::string owner_of(const std::string& relative) {
  std::string best;
  for (const auto& [folder, layer] : kLayers) {
    (void)layer;
    if ((relative == folder || relative.starts_with(folder + "/")) && folder.size() > best.size()) best = folder;
  }
  return best;
}

struct Include {
  std::string file;  // relative to src/
  int line;
  std::string target;  // relative to src/
};

// The header a line of a file (relative to src/) includes from the project, relative to src/, or ""
// when the line is no include or names a header outside src/. Every spelling the preprocessor takes
// counts: spaces around and after the '#', quotes or angle brackets, and a path relative to the
// including file's folder (tried first for quotes, as the compiler does) or to src/.
std::string project_include_of(const std::string& line, const std::string& file,
                               const std::function<bool(const std::string&)>& exists) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return "";
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return "";
  const char close = line[at] == '"' ? '"' : '>';
  const size_t end = line.find(close, at + 1);
  if (end == std::string::npos) return "";
  const fs::path written(line.substr(at + 1, end - at - 1));
  std::vector<fs::path> candidates;
  if (close == '"') candidates.push_back(fs::path(file).parent_path() / written);
  candidates.push_back(written);
  for (const auto& candidate : candidates) {
    const std::string normal = candidate.lexically_normal().generic_string();
    if (normal.empty() || normal.starts_with("..")) continue;  // outside src/
    if (exists(normal)) return normal;
  }
  return "";
}

// The files the build compiles or includes: headers, sources, included tables, and the sources that
// CMake configures from a ".cpp.in" template before compiling them.
bool is_compiled_source(const std::string& relative) {
  for (const std::string_view ext : {".h", ".cpp", ".inc", ".cpp.in"})
    if (relative.ends_with(ext)) return true;
  return false;
}

std::vector<Include> project_includes() {
  const auto exists = [](const std::string& relative) { return fs::is_regular_file(source_root() / relative); };
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), source_root()).generic_string();
    if (!is_compiled_source(relative)) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      const std::string target = project_include_of(text, relative, exists);
      if (!target.empty()) out.push_back({relative, line, target});
    }
  }
  return out;
}

TEST(Layers, EveryIncludeSpellingIsReadAsTheHeaderItNames) {
  const std::set<std::string> headers = {"agents/state.h", "common/result.h", "db/store.h", "db/rows/run.h"};
  const auto exists = [&](const std::string& relative) { return headers.contains(relative); };
  struct Case {
    std::string line, file, expected;
  };
  const std::vector<Case> cases = {
      {"#include \"agents/state.h\"", "db/store.cpp", "agents/state.h"},
      {"#include <agents/state.h>", "db/store.cpp", "agents/state.h"},
      {"#  include \"agents/state.h\"", "db/store.cpp", "agents/state.h"},
      {"  #\tinclude\t<agents/state.h>  // why", "db/store.cpp", "agents/state.h"},
      {"#include \"../agents/state.h\"", "db/store.cpp", "agents/state.h"},
      {"#include \"../../agents/state.h\"", "db/rows/run.cpp", "agents/state.h"},
      {"#include \"./../agents/../agents/state.h\"", "db/store.cpp", "agents/state.h"},
      {"#include \"store.h\"", "db/store.cpp", "db/store.h"},  // beside the including file
      {"#include \"rows/run.h\"", "db/store.cpp", "db/rows/run.h"},
      {"#include <store.h>", "db/store.cpp", ""},  // angle brackets do not look beside the file
      {"#include \"../../../agents/state.h\"", "db/store.cpp", ""},  // climbs out of src/
      {"#include <string>", "db/store.cpp", ""},
      {"// #include \"agents/state.h\"", "db/store.cpp", ""},
      {"#define include \"agents/state.h\"", "db/store.cpp", ""},
      {"#include \"agents/state.h", "db/store.cpp", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project_include_of(c.line, c.file, exists), c.expected) << c.line << " in " << c.file;
}

TEST(Layers, EveryFolderHasALayer) {
  for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), source_root()).generic_string();
    if (!relative.contains('/')) continue;  // files directly in src/ (none expected)
    EXPECT_NE(owner_of(relative), "") << relative << " lies in a folder with no layer; add it to kLayers";
  }
}

TEST(Layers, NoFolderIncludesAHigherLayer) {
  for (const auto& include : project_includes()) {
    const std::string from = owner_of(include.file), to = owner_of(include.target);
    if (from.empty() || to.empty()) continue;
    EXPECT_LE(kLayers.at(to), kLayers.at(from))
        << include.file << ":" << include.line << " (layer " << kLayers.at(from) << ") includes " << include.target
        << " (layer " << kLayers.at(to) << ")";
  }
}

TEST(Layers, FoldersOfOneLayerIncludeEachOtherOnlyAlongListedEdges) {
  for (const auto& include : project_includes()) {
    const std::string from = owner_of(include.file), to = owner_of(include.target);
    if (from.empty() || to.empty() || from == to || kLayers.at(from) != kLayers.at(to)) continue;
    EXPECT_TRUE(kSameLayerEdges.contains({from, to}))
        << include.file << ":" << include.line << " includes " << include.target << ": " << from << " -> " << to
        << " is not a listed same-layer edge; add it to kSameLayerEdges or move the shared part down a layer";
  }
}

TEST(Layers, ConfiguredSourcesAreReadLikeTheOthers) {
  for (const std::string file :
       {"db/store.h", "db/store.cpp", "compose/command_order.inc", "sync/auth_callback_logo.cpp.in"})
    EXPECT_TRUE(is_compiled_source(file)) << file;
  for (const std::string file : {"runtime_env/runtime-manifest.json", "db/migrations.sql", "notes.in"})
    EXPECT_FALSE(is_compiled_source(file)) << file;
  bool read_a_configured_source = false;
  for (const auto& include : project_includes()) read_a_configured_source |= include.file.ends_with(".cpp.in");
  EXPECT_TRUE(read_a_configured_source) << "no include of a .cpp.in file under src/ was read";
}

TEST(Layers, NoDomainFolderIncludesTheCommandRegistry) {
  for (const auto& include : project_includes()) {
    if (!is_domain_folder(owner_of(include.file)) || owner_of(include.target) != "ipc") continue;
    ADD_FAILURE() << include.file << ":" << include.line << " includes " << include.target
                  << ": page commands register from the layer that composes the command table, not from a domain folder";
  }
}

// Glue over the command table lives in commands/: a domain file names none of the registry's types,
// whatever brings them in. And a command's handler takes its arguments bound from its declaration,
// so no glue reads an argument again by name from the call.
TEST(Layers, CommandGlueLivesInTheCommandsFolderAndTakesItsArgumentsBound) {
  const std::regex registry_name(R"(\bcommand_registry::)");
  const std::regex read_by_name(R"(\bcall\s*\.\s*(arg|optional_arg|take_arg)\s*<|\bcall\s*\.\s*channel\s*\()");
  for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), source_root()).generic_string();
    const std::string folder = owner_of(relative);
    if (!is_compiled_source(relative) || (folder != "commands" && !is_domain_folder(folder))) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      // A pattern runs only on a line holding the word it needs: std::regex is slow in test code.
      if (is_domain_folder(folder) && text.find("command_registry::") != std::string::npos &&
          std::regex_search(text, registry_name))
        ADD_FAILURE() << relative << ":" << line << " names the command registry: command glue belongs in commands/";
      if (folder == "commands" && text.find("call") != std::string::npos && std::regex_search(text, read_by_name))
        ADD_FAILURE() << relative << ":" << line
                      << " reads an argument by name: declare it and take it as the handler's parameter";
    }
  }
}

// A listed same-layer edge that no include uses any more is stale: it would let a new dependency
// between the two peers in without anyone choosing it.
TEST(Layers, EveryListedSameLayerEdgeIsUsed) {
  std::set<std::pair<std::string, std::string>> used;
  for (const auto& include : project_includes()) used.insert({owner_of(include.file), owner_of(include.target)});
  for (const auto& edge : kSameLayerEdges)
    EXPECT_TRUE(used.contains(edge)) << edge.first << " -> " << edge.second
                                     << " is listed in kSameLayerEdges, but no file of the first includes the second";
}

// The namespaces a source file opens at file level (outside any other namespace, class or function),
// by their first name: "namespace a::b {" opens a. Comments, string and character literals (raw ones
// included) are skipped, so braces inside them do not count.
std::set<std::string> file_level_namespaces(const std::string& text) {
  std::set<std::string> out;
  int depth = 0;
  size_t i = 0;
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < text.size()) {
    const char c = text[i];
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i != std::string::npos) i += 2;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' && (i == 0 || !is_word(text[i - 1]))) {
      const size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      i = text.find(close, open + 1);
      if (i != std::string::npos) i += close.size();
    } else if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (c == '{') {
      ++depth, ++i;
    } else if (c == '}') {
      --depth, ++i;
    } else if (depth == 0 && text.compare(i, 9, "namespace") == 0 && (i == 0 || !is_word(text[i - 1])) &&
               i + 9 < text.size() && !is_word(text[i + 9])) {
      size_t at = text.find_first_not_of(" \t\n", i + 9);
      size_t end = at;
      while (end < text.size() && (is_word(text[end]) || text[end] == ':')) ++end;
      const size_t brace = text.find_first_not_of(" \t\n", end);
      // "namespace x = y;" (an alias) and "namespace {" (file-local) name no namespace of the folder,
      // nor does a block that only declares another folder's classes ahead ("namespace db { class
      // Store; }"), which is how a header names what it only holds.
      if (end > at && brace != std::string::npos && text[brace] == '{') {
        const size_t close = text.find('}', brace);
        static const std::regex declarations_only(R"(^(\s*(class|struct)\s+\w+\s*;)*\s*$)");
        if (close != std::string::npos && std::regex_match(text.substr(brace + 1, close - brace - 1), declarations_only)) {
          i = close + 1;
          continue;
        }
        out.insert(text.substr(at, text.find(':', at) < end ? text.find(':', at) - at : end - at));
      }
      i = end;
    } else {
      ++i;
    }
    if (i == std::string::npos) break;
  }
  return out;
}

TEST(Layers, FileLevelNamespacesAreReadPastCommentsAndLiterals) {
  const std::string text =
      "// namespace commented {\n"
      "namespace fs = std::filesystem;\n"
      "namespace first {\n"
      "namespace nested { const char* brace = \"}\"; char c = '}'; }\n"
      "const char* raw = R\"x(namespace raw { } })x\";\n"
      "}  // namespace first\n"
      "namespace {\n"
      "}\n"
      "/* namespace blocked { */\n"
      "namespace second::inner {\n"
      "struct S { void f() {} };\n"
      "}\n"
      "namespace declared {\n"
      "class Store;\n"
      "struct Row; }\n";
  EXPECT_EQ(file_level_namespaces(text), (std::set<std::string>{"first", "second"}));
}

// The namespaces that more than one folder opens, each because the module's name is the interface's
// own and its code cannot move to one folder without breaking the layers: `logging` (the log files in
// log/, the diagnostics operations in diagnostics/), `runtime_readiness` (the runtime doctor in
// runtime_env/, the provider limits in provider_limits/), `runtime_scripts` (script paths in process/,
// the Codex adapter command, which needs the managed runtime, in runtime_env/) and
// `runtime_model_catalog` (the stored catalogue records in db/, their refresh in runtime_model_catalog/).
const std::map<std::string, std::set<std::string>> kNamespacesSharedByFolders = {
    {"logging", {"log", "diagnostics"}},
    {"runtime_readiness", {"runtime_env", "provider_limits"}},
    {"runtime_scripts", {"process", "runtime_env"}},
    {"runtime_model_catalog", {"db", "runtime_model_catalog"}},
};

TEST(Layers, EachNamespaceBelongsToOneFolder) {
  std::map<std::string, std::map<std::string, std::string>> folders_of;  // namespace -> folder -> a file
  for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), source_root()).generic_string();
    if (!is_compiled_source(relative) || owner_of(relative).empty()) continue;
    std::ifstream in(entry.path());
    std::stringstream whole;
    whole << in.rdbuf();
    for (const auto& name : file_level_namespaces(whole.str())) folders_of[name].emplace(owner_of(relative), relative);
  }
  for (const auto& [name, folders] : folders_of) {
    if (folders.size() < 2) continue;
    std::set<std::string> opened;
    std::string files;
    for (const auto& [folder, file] : folders) opened.insert(folder), files += " " + file;
    const auto shared = kNamespacesSharedByFolders.find(name);
    EXPECT_TRUE(shared != kNamespacesSharedByFolders.end() && shared->second == opened)
        << "namespace " << name << " is opened by" << files
        << ": a folder's code lives in its own folder's namespace";
  }
}

// The small text and number helpers live once, in common/: saturating_add and saturating_sub
// (common/saturating.h), is_blank and the trims (common/utf8.h, common/text_forms.h), and ASCII
// lowering (common/ascii_case.h). Outside common/ no file defines its own copy under those names nor
// lowers ASCII letters by hand. The one exception adds to a clock's time points, not to integers.
const std::set<std::pair<std::string, std::string>> kOwnHelpersOutsideCommon = {
    {"process/child_pump.cpp", "saturating_add"},
};

TEST(SharedHelpers, AreDefinedOnlyInCommon) {
  const std::regex definition(
      R"(^\s*(?:(?:inline|static|constexpr)\s+)*([A-Za-z_][\w:<>]*)\s+)"
      R"((saturating_add|saturating_sub|is_blank|blank|trim)\s*\()");
  const std::regex hand_lowering(R"(- 'A' \+ 'a'|'a' - 'A'|\+ 32\)|static_cast<char>\(std::tolower)");
  for (const auto& entry : fs::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), source_root()).generic_string();
    if (!is_compiled_source(relative) || owner_of(relative) == "common") continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      // A pattern runs only on a line holding a word it needs: std::regex is slow in test code.
      const auto holds = [&](std::initializer_list<std::string_view> words) {
        return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string::npos; });
      };
      std::smatch match;
      if (holds({"saturating_", "blank", "trim"}) && std::regex_search(text, match, definition) && match[1] != "return" &&
          !kOwnHelpersOutsideCommon.contains({relative, match[2].str()}))
        ADD_FAILURE() << relative << ":" << line << " defines its own " << match[2] << "; use the one in common/";
      if (holds({"'A'", "'a'", "+ 32)", "tolower"}) && std::regex_search(text, hand_lowering))
        ADD_FAILURE() << relative << ":" << line << " lowers ASCII letters by hand; use common::ascii_lower";
    }
  }
}

using Graph = std::map<std::string, std::set<std::string>>;

// Every cycle that a depth-first walk of the graph meets, each written "a -> b -> a".
std::vector<std::string> cycles_of(Graph edges) {
  std::vector<std::string> found;
  std::map<std::string, int> state;  // 0 unvisited, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    state[folder] = 1;
    path.push_back(folder);
    for (const auto& next : edges[folder]) {
      if (state[next] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
        found.push_back(cycle + next);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[folder] = 2;
  };
  std::vector<std::string> nodes;
  for (const auto& [node, next] : edges) nodes.push_back(node);
  for (const auto& node : nodes)
    if (state[node] == 0) visit(node);
  return found;
}

TEST(Layers, FoldersDoNotIncludeEachOtherInACycle) {
  Graph edges;
  for (const auto& include : project_includes()) {
    const std::string from = owner_of(include.file), to = owner_of(include.target);
    if (!from.empty() && !to.empty() && from != to) edges[from].insert(to);
  }
  for (const auto& cycle : cycles_of(edges)) ADD_FAILURE() << "include cycle: " << cycle;
}

// The folder libraries declared with qb_library(<name> <folder> <dependencies...>), each call
// possibly spread over several lines: library name -> folder, and library -> the qb_ libraries it
// links.
struct FolderLibraries {
  std::map<std::string, std::string> folder_of;
  Graph links;
};

FolderLibraries folder_libraries() {
  std::ifstream in(fs::path(QB_SOURCE_DIR) / "cmake" / "Subsystems.cmake");
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text;
  for (std::string line; std::getline(whole, line);) text += line.substr(0, line.find('#')) + "\n";
  FolderLibraries out;
  const std::string keyword = "qb_library(";
  for (size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1)) {
    const size_t line_start = text.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
    if (text.find_first_not_of(" \t", line_start) != at) continue;  // not a call at a line's start
    const size_t close = text.find(')', at);
    if (close == std::string::npos) break;
    std::istringstream words(text.substr(at + keyword.size(), close - at - keyword.size()));
    std::string name, folder, dependency;
    words >> name >> folder;
    out.folder_of[name] = folder;
    auto& links = out.links[name];
    while (words >> dependency)
      if (dependency.starts_with("qb_")) links.insert(dependency);
  }
  return out;
}

TEST(Layers, FolderLibrariesLinkOneWayAndFollowTheLayers) {
  const FolderLibraries libraries = folder_libraries();
  ASSERT_GT(libraries.folder_of.size(), 10u) << "cmake/Subsystems.cmake was not read";
  for (const auto& cycle : cycles_of(libraries.links)) ADD_FAILURE() << "link cycle: " << cycle;
  for (const auto& [library, links] : libraries.links) {
    const std::string from = libraries.folder_of.at(library);
    ASSERT_TRUE(kLayers.contains(from)) << library << " builds folder " << from << ", which has no layer";
    for (const auto& target : links) {
      if (!libraries.folder_of.contains(target)) continue;  // an aggregate such as qb_all, for the front doors
      const std::string to = libraries.folder_of.at(target);
      EXPECT_LE(kLayers.at(to), kLayers.at(from)) << library << " (layer " << kLayers.at(from) << ") links " << target
                                                  << " (layer " << kLayers.at(to) << ")";
    }
  }
}

}  // namespace
