#include "git/worktree_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "common/file_io.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace {

using worktree_config::AgentWorktreeConfig;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string config_file_text(const fs::path& p) { return common::read_file_text(p).value_or("<unreadable>"); }

// A save writes only into a git work tree.
void git_init(const fs::path& dir) {
  ASSERT_EQ(test_support::run_command({"git", "init", "-q", dir.string()}).exit_code, 0);
}

TEST(WorktreeConfigValidation, EveryMessage) {
  struct Case {
    std::vector<std::string> entries;
    bool patterns;
    std::string expected;  // normalised first entry, or the error
    bool ok;
  } cases[] = {
      {{" node_modules/ "}, false, "node_modules", true},
      {{"a\\b"}, false, "a/b", true},
      {{"build/"}, true, "build", true},
      {{"."}, false, ".", true},
      {{"./"}, false, ".", true},
      {{".github"}, false, ".github", true},
      {{".gitignore"}, false, ".gitignore", true},
      {{"a//b/./c"}, false, "a//b/./c", true},
      {{"*.cache"}, true, "*.cache", true},
      {{"#comment"}, true, "#comment", true},
      {{"   "}, false, "L cannot contain empty entries", false},
      {{std::string("a\0b", 3)}, false, "L contains a NUL byte: \"a\\0b\"", false},
      {{"/abs"}, false, "L must be repo-relative: \"/abs\"", false},
      {{"\\abs"}, false, "L must be repo-relative: \"/abs\"", false},
      {{"!keep"}, true, "L does not support negated patterns: \"!keep\"", false},
      {{"*.cache"}, false, "L entries must be literal relative directories: \"*.cache\"", false},
      {{"../shared"}, false, "L must stay inside the repo: \"../shared\"", false},
      {{"a/../b"}, false, "L must stay inside the repo: \"a/../b\"", false},
      {{".git/hooks"}, false, "L cannot reference .git: \".git/hooks\"", false},
      {{"ok", "x\"y/.git"}, false, "L cannot reference .git: \"x\\\"y/.git\"", false},
  };
  for (const auto& c : cases) {
    auto r = worktree_config::validate_relative_paths(c.entries, "L", c.patterns);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->front(), c.expected);
    } else {
      ASSERT_FALSE(r) << c.expected;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(WorktreeConfigFile, LoadAndStatus) {
  test_support::TempDir repo;
  auto path = repo / ".quillbay/config.json";
  auto status = worktree_config::get_agent_worktree_config(repo.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->source, "default");
  EXPECT_EQ(status->config_path, path.string());
  EXPECT_EQ(status->config, AgentWorktreeConfig{});

  for (std::string text : {"{}", R"({"worktree":null,"other":1})"}) {
    write_file(path, text);
    status = worktree_config::get_agent_worktree_config(repo.path());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->source, "project");
    EXPECT_EQ(status->config, AgentWorktreeConfig{});
  }

  write_file(path, R"({"worktree":{"copyEnvFiles":false,"unknown":[1]}})");
  auto config = worktree_config::load_agent_worktree_config(repo.path());
  ASSERT_TRUE(config);
  AgentWorktreeConfig expected;
  expected.copy_env_files = false;
  EXPECT_EQ(*config, expected);

  write_file(path, R"({"worktree":{"dependencyLinkDirs":[" vendor/ "],"commitExcludePatterns":["dist/"]}})");
  config = worktree_config::load_agent_worktree_config(repo.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dependency_link_dirs, std::vector<std::string>{"vendor"});
  EXPECT_EQ(config->commit_exclude_patterns, std::vector<std::string>{"dist"});

  struct Bad {
    std::string text, error_start;
  } bad[] = {
      {R"({"worktree":{"copyEnvFiles":"no"}})", "Failed to parse " + path.string() + ": invalid type: string \"no\""},
      {R"({"worktree":{"envFilePatterns":"x"}})", "Failed to parse " + path.string() + ": invalid type: string"},
      {R"({"worktree":{"copyEnvFiles":true,"copyEnvFiles":false}})",
       "Failed to parse " + path.string() + ": duplicate field `copyEnvFiles`"},
      {R"({"worktree":{},"worktree":{}})", "Failed to parse " + path.string() + ": duplicate field `worktree`"},
      {"[]", "Failed to parse " + path.string() + ": invalid type: sequence, expected struct QuillbayConfigFile"},
      {"{\"worktree\":{}, // comment\n}", "Failed to parse " + path.string() + ": "},
      {R"({"worktree":{},})", "Failed to parse " + path.string() + ": "},
      {R"({"worktree":{"dependencyLinkDirs":["../x"]}})",
       "worktree.dependencyLinkDirs must stay inside the repo: \"../x\""},
  };
  for (const auto& b : bad) {
    write_file(path, b.text);
    auto r = worktree_config::load_agent_worktree_config(repo.path());
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().starts_with(b.error_start)) << r.error();
  }
  // Duplicates elsewhere in the document belong to other users of the file and do not matter, nor
  // do those in the worktree object's unknown members: they are kept, not judged. A settings key
  // given twice is refused, also after an unknown member that repeats a key of its own.
  for (std::string text : {R"({"other":{"a":1,"a":2},"worktree":{}})",
                           R"({"worktree":{"extra":{"a":1,"a":2},"copyEnvFiles":false}})",
                           R"({"worktree":{"extra":1,"extra":2,"copyEnvFiles":false}})",
                           R"({"worktree":{"extra":[{"copyEnvFiles":1,"copyEnvFiles":2}],"copyEnvFiles":false}})"}) {
    write_file(path, text);
    auto loaded = worktree_config::load_agent_worktree_config(repo.path());
    ASSERT_TRUE(loaded) << text << ": " << loaded.error();
    EXPECT_EQ(*loaded, text.starts_with(R"({"other")") ? AgentWorktreeConfig{} : expected) << text;
  }
  write_file(path, R"({"worktree":{"extra":{"a":1,"a":2},"envFilePatterns":[],"envFilePatterns":[]}})");
  auto repeated = worktree_config::load_agent_worktree_config(repo.path());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "Failed to parse " + path.string() + ": duplicate field `envFilePatterns` at line 1 column 73");
}

// The file is read as text: each fault of its JSON names the line and column where it stands.
TEST(WorktreeConfigFile, FaultsNameTheirLineAndColumn) {
  test_support::TempDir repo;
  const fs::path path = repo / ".quillbay/config.json";
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"{\"worktree\": {\n  \"copyEnvFiles\": \"no\"\n}}", "invalid type: string \"no\", expected a boolean at line 2 column 22"},
      {"{\"worktree\": {\n  \"envFilePatterns\": [\".env\", 5]\n}}",
       "invalid type: integer `5`, expected a string at line 2 column 31"},
      {"{\"worktree\": {\"copyEnvFiles\": true,\n  \"copyEnvFiles\": false}}", "duplicate field `copyEnvFiles` at line 2 column 16"},
      {"{\"worktree\": {},\n\"worktree\": {}}", "duplicate field `worktree` at line 2 column 10"},
  };
  for (const auto& b : bad) {
    write_file(path, b.text);
    auto r = worktree_config::load_agent_worktree_config(repo.path());
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), "Failed to parse " + path.string() + ": " + b.error);
  }
}

// Text that is not UTF-8 fails to read, on load and on save, naming where its first bad byte
// stands as the other faults of the file do.
TEST(WorktreeConfigFile, InvalidUtf8NamesItsLineAndColumn) {
  test_support::TempDir repo;
  git_init(repo.path());
  const fs::path path = repo / ".quillbay/config.json";
  struct Bad {
    std::string text, place;
  } bad[] = {
      {"{\"worktree\": {\"envFilePatterns\": [\".env\xFF\"]}}", "line 1 column 40"},
      {"{\n  \"worktree\": {\n    \"envFilePatterns\": [\"\xE2\x82\"]\n  }\n}", "line 3 column 28"},
      {"{\"worktree\": {}}\n\xC0\n", "line 2 column 1"},
      {"{\"worktree\": {}}\n\xF0\x9F\x98", "line 2 column 3"},
  };
  for (const auto& b : bad) {
    write_file(path, b.text);
    const std::string expected = "Failed to read " + path.string() + ": stream did not contain valid UTF-8 at " + b.place;
    auto loaded = worktree_config::load_agent_worktree_config(repo.path());
    ASSERT_FALSE(loaded) << b.place;
    EXPECT_EQ(loaded.error(), expected);
    auto saved = worktree_config::save_agent_worktree_config(repo.path(), {});
    ASSERT_FALSE(saved) << b.place;
    EXPECT_EQ(saved.error(), expected);
  }
}

TEST(WorktreeConfigFile, APathThatCannotBeExaminedIsAnErrorNotTheDefaults) {
  test_support::TempDir dir;
  const fs::path long_repo = dir / std::string(300, 'r');  // one component longer than any name may be
  auto status = worktree_config::get_agent_worktree_config(long_repo);
  auto loaded = worktree_config::load_agent_worktree_config(long_repo);
  ASSERT_FALSE(status);
  ASSERT_FALSE(loaded);
  for (const std::string& error : {status.error(), loaded.error()}) {
    EXPECT_TRUE(error.starts_with("Failed to read " + dir.path().string())) << error;
    EXPECT_TRUE(error.ends_with("File name too long (os error 36)")) << error;
    EXPECT_NE(error.find("…"), std::string::npos) << "the path is shown by its beginning: " << error;
  }
  // A component that is a file is only absence: the defaults.
  write_file(dir / "file", "x");
  auto under_file = worktree_config::get_agent_worktree_config(dir / "file");
  ASSERT_TRUE(under_file) << under_file.error();
  EXPECT_EQ(under_file->source, "default");
}

// A repository path through the kernel's process links names this process's own working folder or
// another process's files: refused, before anything is read or written there, whatever is there.
TEST(WorktreeConfigFile, ARepositoryPathThroughTheKernelsProcessLinksIsRefused) {
  test_support::TempDir repo;
  git_init(repo.path());
  write_file(repo / ".quillbay/config.json", R"({"worktree":{"copyEnvFiles":false}})");
  const fs::path through_cwd = "/proc/self/cwd" / fs::relative(repo.path(), fs::current_path());
  const fs::path through_pid_cwd =
      fs::path("/proc/" + std::to_string(::getpid()) + "/cwd") / fs::relative(repo.path(), fs::current_path());
  const fs::path through_root = "/proc/self/root" + repo.path().string();
  for (const fs::path& path : {through_cwd, through_pid_cwd, through_root}) {
    const std::string expected =
        "Failed to read " + (path / ".quillbay/config.json").string() + ": " + std::string(common::kNotRegularRefusal);
    for (auto r : {worktree_config::get_agent_worktree_config(path), worktree_config::save_agent_worktree_config(path, {})}) {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), expected);
    }
  }
  EXPECT_EQ(config_file_text(repo / ".quillbay/config.json"), R"({"worktree":{"copyEnvFiles":false}})");
  auto own = worktree_config::get_agent_worktree_config(repo.path());
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(own->config.copy_env_files);
}

TEST(WorktreeConfigFile, FolderAtTheSettingsPath) {
  test_support::TempDir repo;
  git_init(repo.path());
  fs::create_directories(repo / ".quillbay/config.json");
  auto path = (repo / ".quillbay/config.json").string();
  for (auto r : {worktree_config::get_agent_worktree_config(repo.path()),
                 worktree_config::save_agent_worktree_config(repo.path(), {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read " + path + ": Is a directory (os error 21)");
  }
  // The failed save left nothing beside the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo / ".quillbay"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(repo / ".quillbay/config.json"));
}

// The repository path is a link that another thread keeps turning between a work tree and another
// repository's own folder (its .git, never a work tree): each save writes only into the folder git
// checked, or is refused and writes nothing; what it answers is what the work tree then holds, and
// no save leaves a temporary file behind anywhere.
TEST(WorktreeConfigFile, ASaveThroughALinkThatTurnsWritesOnlyWhereItWasChecked) {
  test_support::TempDir dir;
  git_init(dir / "repo");
  git_init(dir / "other");
  const fs::path other_git = dir / "other/.git";
  const fs::path link = dir / "link";
  fs::create_directory_symlink(dir / "repo", link);
  std::atomic<bool> stop{false};
  std::thread turner([&] {
    std::error_code ec;
    for (int i = 0; !stop; ++i) {
      fs::create_directory_symlink(i % 2 ? dir / "repo" : other_git, dir / "next", ec);
      fs::rename(dir / "next", link, ec);  // the link changes in one step
    }
  });
  std::optional<std::vector<std::string>> held;  // what the work tree holds: the last save answered ok
  for (int i = 0; i < 40; ++i) {
    AgentWorktreeConfig config;
    config.dependency_link_dirs = {"deps" + std::to_string(i)};
    auto saved = worktree_config::save_agent_worktree_config(link, config);
    if (saved) {
      held = config.dependency_link_dirs;
      EXPECT_EQ(saved->config.dependency_link_dirs, config.dependency_link_dirs);
      EXPECT_EQ(saved->source, "project");
    } else {
      const bool known = saved.error() == "Local repo path is not a git worktree." ||
                         saved.error().ends_with("changed while it was checked; nothing was written");
      EXPECT_TRUE(known) << saved.error();
    }
    auto stored = worktree_config::load_agent_worktree_config(dir / "repo");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->dependency_link_dirs, held.value_or(AgentWorktreeConfig{}.dependency_link_dirs)) << i;
  }
  stop = true;
  turner.join();
  EXPECT_FALSE(fs::exists(other_git / ".quillbay"));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST(WorktreeConfigFile, SaveRewritesTheDocumentSortedAndKeepsOtherKeys) {
  test_support::TempDir repo;
  git_init(repo.path());
  auto path = repo / ".quillbay/config.json";
  write_file(path, R"({"zeta":{"b":1,"a":[2]},"worktree":{"legacy":true},"alpha":"x"})");
  AgentWorktreeConfig config;
  config.dependency_link_dirs = {" node_modules/ "};
  config.commit_exclude_patterns = {"*.log"};
  auto status = worktree_config::save_agent_worktree_config(repo.path(), config);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->source, "project");
  EXPECT_EQ(status->config.dependency_link_dirs, std::vector<std::string>{"node_modules"});
  EXPECT_EQ(config_file_text(path), R"({
  "alpha": "x",
  "worktree": {
    "blockDependencyMutationCommands": true,
    "commitExcludePatterns": [
      "*.log"
    ],
    "copyEnvFiles": true,
    "dependencyLinkDirs": [
      "node_modules"
    ],
    "envFilePatterns": [
      ".env*"
    ]
  },
  "zeta": {
    "a": [
      2
    ],
    "b": 1
  }
}
)");
}

TEST(WorktreeConfigFile, SaveRefusalsWriteNothing) {
  test_support::TempDir repo;
  git_init(repo.path());
  auto path = repo / ".quillbay/config.json";
  AgentWorktreeConfig bad;
  bad.env_file_patterns = {"!x"};
  bad.commit_exclude_patterns = {"/abs"};
  auto r = worktree_config::save_agent_worktree_config(repo.path(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "worktree.envFilePatterns does not support negated patterns: \"!x\"");
  EXPECT_FALSE(fs::exists(path));

  for (std::string top : {"[1]", "\"text\""}) {
    write_file(path, top);
    r = worktree_config::save_agent_worktree_config(repo.path(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), path.string() + " must contain a JSON object");
    EXPECT_EQ(config_file_text(path), top);
  }
  write_file(path, "  \n");
  ASSERT_TRUE(worktree_config::save_agent_worktree_config(repo.path(), {}));
  EXPECT_TRUE(config_file_text(path).starts_with("{\n  \"worktree\": {"));
  // The save leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(repo / ".quillbay"), fs::directory_iterator()), 1);
}

// What stands at the settings path is the repository's choice: a link (here to an endless
// device, or to a descriptor the application holds), a pipe, a socket or an oversized file is refused before it is read, on load and on save
// alike.
TEST(WorktreeConfigFile, OnlyARegularFileOfBoundedSizeIsRead) {
  test_support::TempDir repo;
  git_init(repo.path());
  const auto path = repo / ".quillbay/config.json";
  fs::create_directories(path.parent_path());
  std::optional<test_support::UnixListener> socket;
  struct Case {
    std::function<void()> place;
    std::string why;
  } cases[] = {
      {[&] { fs::create_symlink("/dev/zero", path); }, std::string(common::kLinkOnPathRefusal)},
      {[&] { fs::create_symlink("/proc/self/fd/0", path); }, std::string(common::kLinkOnPathRefusal)},
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "the path is not a regular file"},
      {[&] { socket.emplace(path); }, "the path is not a regular file"},
      {[&] { write_file(path, "{\"pad\":\"" + std::string(1u << 20, 'x') + "\"}"); },
       "the file is larger than 1048576 bytes"},
  };
  for (auto& c : cases) {
    fs::remove(path);
    c.place();
    const std::string expected = "Failed to read " + path.string() + ": " + c.why;
    auto loaded = worktree_config::load_agent_worktree_config(repo.path());
    ASSERT_FALSE(loaded) << c.why;
    EXPECT_EQ(loaded.error(), expected);
    auto saved = worktree_config::save_agent_worktree_config(repo.path(), {});
    ASSERT_FALSE(saved) << c.why;
    EXPECT_EQ(saved.error(), expected);
  }
}

// A save lands only in the work tree the page names: not in the working folder for a relative or
// empty path, not in a folder outside git, and not through a ".quillbay" link to elsewhere.
TEST(WorktreeConfigFile, SaveRefusesTargetsOutsideANamedWorkTree) {
  test_support::TempDir dir;
  git_init(dir / "repo");
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "repo" / ".quillbay");
  struct Case {
    std::string repo_path, error;
  } cases[] = {
      {"", "Repository path must be absolute: \"\""},
      {"repo", "Repository path must be absolute: \"repo\""},
      {(dir / "plain").string(), "Local repo path is not a git worktree."},
      {(dir / "repo").string(), "Refusing to write through " + (dir / "repo" / ".quillbay").string() +
                                    ": it is a symbolic link"},
  };
  for (const auto& c : cases) {
    auto r = worktree_config::save_agent_worktree_config(c.repo_path, {});
    ASSERT_FALSE(r) << c.repo_path;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "plain" / ".quillbay"));
  // Nor is a file elsewhere read through that link as the repository's settings.
  write_file(dir / "elsewhere/config.json", R"({"worktree": {"copyEnvFiles": false}})");
  EXPECT_EQ(worktree_config::load_agent_worktree_config(dir / "repo").error(),
            "Failed to read " + (dir / "repo/.quillbay/config.json").string() + ": " +
                std::string(common::kLinkOnPathRefusal));
}

TEST(WorktreeConfigSummary, ListsAndFlags) {
  AgentWorktreeConfig c;
  c.env_file_patterns = {".env*", "*.local"};
  EXPECT_EQ(worktree_config::config_summary(c),
            "dependency_link_dirs=node_modules,.venv,venv,vendor,.gradle,target copy_env_files=true "
            "env_file_patterns=.env*,*.local commit_exclude_patterns= block_dependency_mutation_commands=true");
}

TEST(WorktreeConfigReader, StrictRecordTexts) {
  using common::Json;
  auto full = Json::parse(R"({"dependencyLinkDirs":[],"copyEnvFiles":true,"envFilePatterns":[],
                              "commitExcludePatterns":[],"blockDependencyMutationCommands":false,"extra":1})");
  EXPECT_TRUE(json_read::read<AgentWorktreeConfig>(full));
  auto missing = full;
  missing.erase("copyEnvFiles");
  EXPECT_EQ(json_read::read<AgentWorktreeConfig>(missing).error(), "missing field `copyEnvFiles`");
  auto mistyped = full;
  mistyped["envFilePatterns"] = {1};
  EXPECT_EQ(json_read::read<AgentWorktreeConfig>(mistyped).error(), "invalid type: integer `1`, expected a string");
}

// Checks, for each pattern list, that the matcher ignores exactly the files git check-ignore does.
void expect_agreement_with_git(const std::vector<std::string>& files,
                               const std::vector<std::vector<std::string>>& pattern_lists) {
  test_support::TempDir dir;
  std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                         {"GIT_CONFIG_NOSYSTEM", "1"}};
  ASSERT_EQ(test_support::run_command({"git", "init", "-q", dir.path().string()}, {}, env).exit_code, 0);
  for (const auto& f : files) write_file(dir / f, "x");
  for (const auto& patterns : pattern_lists) {
    std::string gitignore;
    for (const auto& p : patterns) gitignore += p + "\n";
    write_file(dir / ".gitignore", gitignore);
    auto matcher = worktree_config::compile_gitignore_patterns(patterns, "L");
    ASSERT_TRUE(matcher) << matcher.error();
    std::string input;
    for (const auto& f : files) input += f + "\n";
    // One git process per case: it prints the paths it ignores, one per line.
    auto git = test_support::run_command({"git", "check-ignore", "--no-index", "--stdin"}, input, env, dir.path());
    ASSERT_TRUE(git.exit_code == 0 || git.exit_code == 1) << git.err;
    for (const auto& f : files) {
      bool by_git = ("\n" + git.out).find("\n" + f + "\n") != std::string::npos;
      bool ours = matcher->matched_path_or_any_parents(f, false) == git_workspace::GitignoreMatcher::Match::ignore;
      EXPECT_EQ(ours, by_git) << "pattern " << patterns.front() << " path " << f;
    }
  }
}

// The matcher must agree with git itself on which paths a pattern list ignores.
TEST(GitignoreMatcher, AgreesWithGitCheckIgnore) {
  expect_agreement_with_git(
      {".env", ".env.local", "app/.env.test", "env", "a.log", "logs/x.log", "build", "out/build/x.o", "src/build",
       "doc/a/b/c.md", "doc/readme.md", "foo/bar", "x/foo/bar", "lib/deep/foo/bar", "abc/def/ghi", "a[1].txt",
       "a1.txt", "cache/tmp/k", "space name", "q.c", "qq.c", "dir/sub/file"},
      {
          {".env*"},           {"*.log"},         {"build"},            {"/build"},
          {"doc/**/*.md"},     {"**/foo/bar"},    {"abc/**"},           {"a[0-9].txt"},
          {"a\\[1\\].txt"},    {"cache/"},        {"?.c"},              {"dir/*"},
          {"#.env", "*.c"},    {"space\\ name"},  {"doc/*.md"},         {"src/build", "app"},
          {"**/*.o"},          {"a[!0-9].txt"},   {"[[:alpha:]][[:alpha:]].c"},
      });
}

// A repository's settings choose the patterns: one made of many stars must not make a match
// try every way of sharing a long name among them (exponential time, a run that never starts).
TEST(GitignoreMatcher, ManyStarsAgainstALongNameAnswerAtOnce) {
  const std::string many_stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string nested = std::string(40, 'a') + "/" + std::string(30, 'a') + "b";
  expect_agreement_with_git({std::string(70, 'a'), std::string(69, 'a') + "b", "d/" + std::string(70, 'a')},
                            {{many_stars}, {"**/" + many_stars}, {many_stars + "/**"}, {"**/*a**a**a**a**a**a**a**b"}});
  expect_agreement_with_git({nested}, {{many_stars}, {"**/*a**a**a**a**a**a**a**b"}});
  // git's own matcher does not come back from these two within minutes; the answers are plain.
  const struct {
    std::string pattern;
    bool ignored;
  } slow_for_git[] = {{"**/" + many_stars, true}, {many_stars + "/**", false}};
  for (const auto& c : slow_for_git) {
    auto matcher = worktree_config::compile_gitignore_patterns({c.pattern}, "L");
    ASSERT_TRUE(matcher) << matcher.error();
    EXPECT_EQ(matcher->matched_path_or_any_parents(nested, false) == git_workspace::GitignoreMatcher::Match::ignore,
              c.ignored)
        << c.pattern;
  }
}

TEST(GitignoreMatcher, SyntaxErrorsNameTheLine) {
  auto r = worktree_config::compile_gitignore_patterns({"ok", "a[b"}, "worktree.envFilePatterns");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid worktree.envFilePatterns pattern \"a[b\": unclosed character class; missing ']'");
}

}  // namespace
