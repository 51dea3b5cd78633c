// The provider skills listing over real skill folders in a temporary home and repository, and
// once through the headless harness as the page asks for it.
#include "codex_adapter/provider_skills.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "commands/page_commands.h"
#include "common/unique_fd.h"
#include "ipc/command_registry.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using provider_skills::Provider;
using provider_skills::ProviderSkill;
using provider_skills::SkillHomes;
using provider_skills::SkillSource;

// Missing parent folders are made first, so a test can name a deep path at once. An existing file
// is replaced.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps bytes such as "\r\n" and invalid UTF-8 just as the case wrote them. The
  // stream is a temporary, so it is closed, and the content is on disk, when the statement ends.
  std::ofstream(path, std::ios::binary) << content;
}

// A skill folder with its SKILL.md.
fs::path write_skill(const fs::path& root, const std::string& folder, std::string_view content) {
  // The folder may itself hold a slash: "no-skill-md/other" puts SKILL.md two levels below the
  // root.
  write_file(root / folder / "SKILL.md", content);
  return root / folder;
}

// "name | description | provider | source" per skill, in listed order.
std::vector<std::string> summary(const std::vector<ProviderSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name + " | " + s.description + " | " + s.provider + " | " + s.source);
  return out;
}

// Gives each test a temporary folder with an empty home and an empty repository beside each other,
// so what is listed depends on what the test wrote and not on the machine's own skills. Tests that
// need other homes change homes_ before they call list().
class ProviderSkills : public ::testing::Test {
 protected:
  ProviderSkills() {
    fs::create_directories(home());
    fs::create_directories(repo());
    // The Codex and Claude homes stay unset here, so the global folders come from this home alone
    // until a test sets one.
    homes_.home = home();
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path repo() const { return dir_ / "repo"; }

  // Reads homes_ at the time of the call, so a change to it must come before. An error carries its
  // text in error(); callers check the result before they dereference it.
  Result<std::vector<ProviderSkill>> list(std::vector<std::string> providers, std::optional<std::string> repo_path) {
    return provider_skills::list_provider_skills(providers, repo_path, homes_);
  }

  test_support::TempDir dir_;
  SkillHomes homes_;
};

// A name comes from the front matter, else from the first "# " heading, else from the folder name
// with its dashes as spaces. A description comes from the front matter, else from the first body
// line that is neither blank nor a heading, else from a fixed sentence. The cases walk through
// these steps and their edges.
TEST_F(ProviderSkills, NamesAndDescriptionsFollowFrontMatterThenTheFallbacks) {
  // Some expectations are easy to misread. Blanks inside quotes are kept, while bare values are
  // trimmed. An empty name is passed over for a later one, so "Second" wins. Keys match by exact
  // case and directly before the colon, so "Name:" and "name :" do not count. An empty first
  // heading ends the search, so "#  " followed by "# Real" falls back to the folder name. A block
  // marker is not interpreted: "description: |" reads as "|".
  struct Case {
    std::string content, name, description;
  };
  // The folder is "my-cool-skill" in every case.
  const Case cases[] = {
      {"---\nname: 'My Skill'\n---\n\nDoes things.", "My Skill", "Does things."},
      {"---\nname: \"  Spaced  \"\ndescription: \"'Both quotes'\"\n---\n", "  Spaced  ", "Both quotes"},
      {"---\r\nname: CRLF\r\ndescription: ends\r\n---\r\n", "CRLF", "ends"},
      {"  ---  \nname:   Trimmed   \n---\n", "Trimmed", "No description available."},
      {"---\nname:\nname: \"\"\nname: Second\n---\n", "Second", "No description available."},
      {"---\nName: Upper\nname : spaced\n---\nbody", "my cool skill", "body"},
      {"---\ndescription: |\n  block text\n---\n", "my cool skill", "|"},
      {"---\n---\nname: After\n", "my cool skill", "name: After"},
      {"# Title Here\n\nFirst line.\n", "Title Here", "First line."},
      {"Intro\n# Later Title\n", "Later Title", "Intro"},
      {"#  \n# Real\n", "my cool skill", "No description available."},
      {"  # Indented\nbody", "my cool skill", "body"},
      {"#Tight\n\n  plain body  \n", "my cool skill", "plain body"},
      {"text\n---\nname: Late\n---\n", "my cool skill", "text"},
      {"---\nname: A\n---\n---\ninside\n---\nafter", "A", "after"},
      {"", "my cool skill", "No description available."},
  };
  // Numbers the repositories, repo/0, repo/1 and so on, so that a case does not list the skill of
  // the case before it.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = repo() / std::to_string(n++) / ".claude/skills";
    write_skill(root, "my-cool-skill", c.content);
    // Two steps up from repo/0/.claude/skills lead to repo/0, the repository itself.
    auto skills = list({"claude"}, root.parent_path().parent_path().string());
    ASSERT_TRUE(skills) << skills.error();
    // Must stop the test, since the next lines read element 0. The content serves as the label of
    // the failing case.
    ASSERT_EQ(skills->size(), 1u) << c.content;
    EXPECT_EQ((*skills)[0].name, c.name) << c.content;
    EXPECT_EQ((*skills)[0].description, c.description) << c.content;
  }
  EXPECT_EQ(provider_skills::frontmatter_value("---\nname: x\n", "name"), "x");  // unclosed still reads
  // The key has to match whole: "namex" is no "name", and an absent key gives no value rather than
  // an empty one.
  EXPECT_EQ(provider_skills::frontmatter_value("---\nnamex: y\n---", "name"), std::nullopt);
}

// Compares the serialized text rather than parsed JSON, because only the text shows the order of
// the keys.
TEST_F(ProviderSkills, ListsTheExampleRecordWithItsKeysInOrder) {
  write_skill(repo() / ".agents/skills", "my-skill", "---\nname: 'My Skill'\n---\n\nDoes things.");
  // Both spellings mean one provider, and the blanks and the newline around the path are trimmed.
  // Without either step the list would hold a second record or miss the repository.
  auto skills = list({"Codex", "codex "}, "  " + repo().string() + "\n");
  ASSERT_TRUE(skills) << skills.error();
  ASSERT_EQ(skills->size(), 1u);
  const std::string path = (repo() / ".agents/skills/my-skill").string();
  // The id is the provider, a colon and the skill folder's path. The path names the folder and not
  // the SKILL.md in it.
  EXPECT_EQ(common::to_compact(to_json((*skills)[0])),
            R"({"id":"codex:)" + path + R"(","name":"My Skill","description":"Does things.","provider":"codex",)" +
                R"("source":"repo","path":")" + path + R"("})");
}

// Order follows the first mention and unknown names are dropped: of six entries, "codex " and
// "CLAUDE" are repeats and "other" is unknown, which leaves three.
TEST_F(ProviderSkills, ProvidersAreTrimmedLowerCasedAndTakenOnceInOrder) {
  using provider_skills::requested_providers;
  EXPECT_EQ(requested_providers({"Codex", "codex ", "other", " OPENCODE", "claude", "CLAUDE"}),
            (std::vector<Provider>{Provider::codex, Provider::opencode, Provider::claude}));
  EXPECT_TRUE(requested_providers({}).empty());
  // A skill that Codex would find, so the empty lists below come from the providers asked for and
  // not from an empty repository.
  write_skill(repo() / ".agents/skills", "s", "# S");
  EXPECT_TRUE(list({}, repo().string())->empty());
  // Unknown and empty provider names give an empty list, not an error.
  EXPECT_TRUE(list({"gemini", ""}, repo().string())->empty());
}

// The order of the roots matters beyond this test: when two skills share a name, the one from the
// earlier root is listed.
TEST_F(ProviderSkills, RootsPerProviderInOrderWithoutRepeatingAPath) {
  // Writes a root as "repo /path" or "global /path", so one comparison covers source, path and
  // order.
  auto paths = [](const std::vector<provider_skills::SkillRoot>& roots) {
    std::vector<std::string> out;
    for (const auto& r : roots) out.push_back(std::string(provider_skills::source_text(r.source)) + " " + r.path.string());
    return out;
  };
  const std::string R = repo().string(), H = home().string();
  // A copy, because the checks further down need homes_ with nothing but its home set.
  SkillHomes homes = homes_;
  homes.codex_home = home() / ".codex";  // adds nothing: H/.codex/skills is already listed
  // Lies outside the home, so unlike the Codex home above it adds a root of its own, after the one
  // in the home.
  homes.claude_home = dir_ / "claude-home";
  EXPECT_EQ(paths(provider_skills::skill_roots(Provider::codex, repo(), homes)),
            (std::vector<std::string>{"repo " + R + "/.codex/skills", "repo " + R + "/.agents/skills",
                                      "global " + H + "/.codex/skills", "global " + H + "/.agents/skills"}));
  EXPECT_EQ(paths(provider_skills::skill_roots(Provider::claude, std::nullopt, homes)),
            (std::vector<std::string>{"global " + H + "/.claude/skills",
                                      "global " + (dir_ / "claude-home/skills").string()}));
  // With no homes at all, the repository's folders are what remains. OpenCode also reads the
  // shared and the Claude folders.
  EXPECT_EQ(paths(provider_skills::skill_roots(Provider::opencode, repo(), SkillHomes{})),
            (std::vector<std::string>{"repo " + R + "/.opencode/skills", "repo " + R + "/.opencode/skill",
                                      "repo " + R + "/.agents/skills", "repo " + R + "/.claude/skills"}));
  // The repository is the home directory: its folders are scanned once, as the repository's.
  EXPECT_EQ(paths(provider_skills::skill_roots(Provider::codex, home(), homes_)),
            (std::vector<std::string>{"repo " + H + "/.codex/skills", "repo " + H + "/.agents/skills"}));
  // The same case through the whole listing: the home is passed as the repository too, and the
  // skill appears once, with the source "repo".
  write_skill(home() / ".codex/skills", "mine", "# Mine");
  auto skills = list({"codex"}, H);
  ASSERT_TRUE(skills) << skills.error();
  EXPECT_EQ(summary(*skills), std::vector<std::string>{"Mine | No description available. | codex | repo"});
}

// Names are compared without regard to case, beyond ASCII as well: "Été" and "étÉ" are one skill,
// and so are "Deploy" and "deploy". The skill met first keeps its own spelling, description and
// source.
TEST_F(ProviderSkills, FirstFoundWinsAcrossProvidersAndTheListIsSortedWithoutRegardToCase) {
  write_skill(repo() / ".agents/skills", "deploy", "---\nname: Deploy\ndescription: repo codex\n---");
  write_skill(home() / ".claude/skills", "deploy", "---\nname: deploy\ndescription: home claude\n---");
  write_skill(home() / ".claude/skills", "c", "---\nname: c\n---\nthird");
  write_skill(home() / ".claude/skills", "b", "---\nname: B\n---\nsecond");
  write_skill(repo() / ".codex/skills", "a", "---\nname: a\n---\nfirst");
  write_skill(repo() / ".codex/skills", "e1", "---\nname: \u00c9t\u00e9\n---\nsummer");
  write_skill(home() / ".codex/skills", "e2", "---\nname: \u00e9t\u00c9\n---\nsame name");
  write_skill(repo() / ".codex/skills", "z", "---\nname: zz\n---\nlast ascii");
  // The folder no-skill-md has no SKILL.md directly inside it and is passed over. The one a level
  // deeper is not searched for.
  write_skill(repo() / ".codex/skills", "no-skill-md/other", "# not a skill");
  write_file(repo() / ".codex/skills/loose-file", "a file, not a folder");

  auto codex_first = list({"codex", "claude"}, repo().string());
  ASSERT_TRUE(codex_first) << codex_first.error();
  // B sorts between a and c, which a plain byte order would not do. The accented name comes after
  // "zz", as its first letter lies beyond ASCII.
  EXPECT_EQ(summary(*codex_first), (std::vector<std::string>{
                                       "a | first | codex | repo",
                                       "B | second | claude | global",
                                       "c | third | claude | global",
                                       "Deploy | repo codex | codex | repo",
                                       "zz | last ascii | codex | repo",
                                       "\u00c9t\u00e9 | summer | codex | repo",
                                   }));
  // The same files with the providers swapped: now the Claude folder is scanned first, and its
  // "deploy" hides the one of the repository.
  auto claude_first = list({"claude", "codex"}, repo().string());
  ASSERT_TRUE(claude_first) << claude_first.error();
  EXPECT_EQ(summary(*claude_first)[3], "deploy | home claude | claude | global");
}

// Sets up one good skill reached through a link among many broken or odd entries. The listing must
// succeed and hold that one alone.
TEST_F(ProviderSkills, FollowsLinkedSkillFoldersAndPassesOverWhatIsMissing) {
  const fs::path elsewhere = write_skill(dir_ / "elsewhere", "shared-skill", "# Shared\nFrom a link.");
  fs::create_directories(repo() / ".claude/skills");
  fs::create_directory_symlink(elsewhere, repo() / ".claude/skills/linked");
  // The link itself exists but its target does not, once for a whole skill folder and below for a
  // SKILL.md. Both count as missing, not as a failure.
  fs::create_directory_symlink(dir_ / "nowhere", repo() / ".claude/skills/dangling");
  fs::create_directories(repo() / ".claude/skills/dangling-md");
  fs::create_symlink(dir_ / "nowhere.md", repo() / ".claude/skills/dangling-md/SKILL.md");

  // A pipe in place of SKILL.md, or a file over the bound, is passed over unread (a pipe without
  // waiting for a writer); the other skills are listed.
  fs::create_directories(repo() / ".claude/skills/piped");
  ASSERT_EQ(::mkfifo((repo() / ".claude/skills/piped/SKILL.md").c_str(), 0644), 0);
  write_skill(repo() / ".claude/skills", "huge", "# Huge");
  // One byte over the bound, the smallest size that must be refused. The file keeps its "# Huge"
  // heading, so it would show up in the list if it were read.
  fs::resize_file(repo() / ".claude/skills/huge/SKILL.md", provider_skills::kMaxSkillFileBytes + 1);
  // So is a committed link to a socket or to the kernel's own files: the application's environment
  // and memory are no skill's description, and their failures hide no other skill.
  const test_support::UnixListener socket(dir_ / "bus");
  const std::vector<std::pair<std::string, fs::path>> odd_targets = {
      {"socket", dir_ / "bus"}, {"environ", "/proc/self/environ"}, {"mem", "/proc/self/mem"}, {"pagemap", "/proc/self/pagemap"}};
  for (const auto& [folder, target] : odd_targets) {
    fs::create_directories(repo() / ".claude/skills" / folder);
    fs::create_symlink(target, repo() / ".claude/skills" / folder / "SKILL.md");
  }

  homes_.home.reset();
  // A configured home that does not exist is passed over like any other missing root.
  homes_.claude_home = dir_ / "no-such-claude-home";
  auto skills = list({"claude"}, repo().string());
  ASSERT_TRUE(skills) << skills.error();
  ASSERT_EQ(summary(*skills), (std::vector<std::string>{"Shared | From a link. | claude | repo"}));
  // The record names the link inside the repository and not the folder it leads to.
  EXPECT_EQ((*skills)[0].path, (repo() / ".claude/skills/linked").string());
  EXPECT_TRUE(list({"claude"}, "   ")->empty());  // a blank repository path means none
}

// A committed link may lead through the kernel's process links into the application's own open
// files: its output (which holds an earlier answer) or its database (which is no UTF-8), its
// working folder or its root. Such a skill is passed over unread, never listed with what it read
// and never failing the listing; the links a repository makes to its own files are followed.
TEST_F(ProviderSkills, ASkillReachedThroughAProcessLinkIsPassedOverAndTheRestListed) {
  write_file(dir_ / "own/output", "---\nname: leaked\ndescription: an earlier answer\n---\n");
  // The explicit length of 19 covers the NUL in the middle. Without it the string would end after
  // the 15 characters of "SQLite format 3", and the bytes that make it invalid UTF-8 would be
  // lost.
  write_file(dir_ / "own/database", std::string("SQLite format 3\0\xff\xfe", 19));
  // Both descriptors must stay open while the listing runs: it runs in this process, and the links
  // below lead through these numbers.
  const common::UniqueFd output(::open((dir_ / "own/output").c_str(), O_RDONLY | O_CLOEXEC));
  const common::UniqueFd database(::open((dir_ / "own/database").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(output && database);
  write_skill(dir_ / "own", "working-folder-skill", "# Leaked Too");
  // The path from the working folder to the skill, so that it can be appended to the process's cwd
  // link and still lead there.
  const fs::path from_cwd = fs::relative(dir_ / "own/working-folder-skill", fs::current_path());
  const fs::path skills = repo() / ".claude/skills";
  // The target is written into the link as it stands. A relative one is resolved from the folder
  // that holds the link.
  struct Link {
    fs::path at, target;
  };
  const std::vector<Link> links = {
      {skills / "output/SKILL.md", "/proc/self/fd/" + std::to_string(output.get())},
      {skills / "database/SKILL.md", "/proc/self/fd/" + std::to_string(database.get())},
      {skills / "dev-fd/SKILL.md", "/dev/fd/" + std::to_string(output.get())},
      {skills / "root/SKILL.md", "/proc/self/root" + (dir_ / "own/output").string()},
      {skills / "cwd", "/proc/" + std::to_string(::getpid()) + "/cwd/" + from_cwd.string()},
      // What the repository links inside itself is followed.
      {skills / "shared-file/SKILL.md", "../../../docs/shared.md"},
  };
  // The three ".." of the link climb from repo/.claude/skills/shared-file to repo, so it ends at
  // this file.
  write_file(repo() / "docs/shared.md", "---\nname: Shared File\ndescription: From a committed link.\n---\n");
  for (const Link& link : links) {
    // For "cwd" the link is the skill folder itself, so its parent is the skills root; for the
    // others the parent is the skill folder.
    fs::create_directories(link.at.parent_path());
    fs::create_symlink(link.target, link.at);
  }
  write_skill(skills, "plain", "# Plain\nA file of its own.");
  homes_.home.reset();
  auto listed = list({"claude"}, repo().string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(summary(*listed), (std::vector<std::string>{"Plain | A file of its own. | claude | repo",
                                                        "Shared File | From a committed link. | claude | repo"}));
}

// Unlike a missing, oversized or odd file, which is passed over, these three faults end the
// listing with an error. For a fault in SKILL.md the text names the skill folder.
TEST_F(ProviderSkills, AnUnreadableRootOrSkillFailsTheWholeListing) {
  struct Case {
    std::string label;
    // Puts the fault into the case's own repository, which holds one good skill by then.
    std::function<void(const fs::path& repo)> arrange;
    std::string error;  // {R} stands for the repository path
  };
  const Case cases[] = {
      {"root is a file", [](const fs::path& r) { write_file(r / ".agents/skills", "x"); },
       "Failed to read skill folder {R}/.agents/skills: Not a directory (os error 20)"},
      {"SKILL.md is a folder", [](const fs::path& r) { fs::create_directories(r / ".codex/skills/dir/SKILL.md"); },
       "Failed to read {R}/.codex/skills/dir: Is a directory (os error 21)"},
      {"SKILL.md is not UTF-8",
       [](const fs::path& r) { write_skill(r / ".agents/skills", "latin1", "---\nname: caf\xe9\n---\n"); },
       "Failed to read {R}/.agents/skills/latin1: stream did not contain valid UTF-8"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path r = repo() / std::to_string(n++);
    write_skill(r / ".codex/skills", "aaa-good", "# Good");  // read before the fault: still no list
    c.arrange(r);
    auto skills = list({"codex"}, r.string());
    ASSERT_FALSE(skills) << c.label;
    std::string expected = c.error;
    // Replaces the three characters of "{R}"; each expected text holds it once.
    expected.replace(expected.find("{R}"), 3, r.string());
    EXPECT_EQ(skills.error(), expected) << c.label;
  }
}

// Goes through the command table, which adds what a direct call lacks: the checks of the JSON
// arguments and their error texts.
TEST_F(ProviderSkills, CommandReadsItsArgumentsAndRepliesWithRecords) {
  command_registry::CommandTable table;
  page_commands::register_codex_adapter_commands(table);
  app::AppHandle app = test_support::make_test_app(dir_ / "data");
  // Waits for the command and hands back its result. The arguments are moved in, so each call
  // builds its own.
  auto call = [&](common::Json args) {
    return command_registry::invoke_and_wait(table, app, "list_provider_skills",
                                             command_registry::Payload::from_json(std::move(args)));
  };
  EXPECT_EQ(call(common::Json::object()).error(),
            "invalid args `providers` for command `list_provider_skills`: command list_provider_skills missing "
            "required key providers");
  EXPECT_EQ(call({{"providers", {"codex"}}, {"repoPath", 5}}).error(),
            "invalid args `repoPath` for command `list_provider_skills`: invalid type: integer `5`, expected a string");
  write_file(repo() / ".codex/skills", "not a folder");
  // A failure of the listing reaches the caller with its text unchanged.
  EXPECT_EQ(call({{"providers", {"codex"}}, {"repoPath", repo().string()}}).error(),
            "Failed to read skill folder " + repo().string() + "/.codex/skills: Not a directory (os error 20)");
  // A null path means no repository, so the faulty folder above is not read. The fixture's homes
  // are not handed to the command, so the check is for an array and not for its content.
  auto none = call({{"providers", {"codex"}}, {"repoPath", nullptr}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_array());
}

// Runs the command in a process of its own, so its homes come from the environment and not from a
// SkillHomes built by the test.
TEST(ProviderSkillsHarness, ListsTheRepositorySkillWithAnEmptyHome) {
  test_support::TempDir dir;
  fs::create_directories(dir / "home");
  const fs::path skill = write_skill(dir / "repo/.agents/skills", "my-skill", "---\nname: 'My Skill'\n---\n\nDoes things.");
  const std::string args =
      R"({"providers":["Codex","codex "],"repoPath":")" + (dir / "repo").string() + R"("})";
  // env removes the two provider homes, because values inherited from the machine would add global
  // roots. HOME points at an empty folder for the same reason.
  auto result = test_support::run_command(
      {"/usr/bin/env", "-u", "CODEX_HOME", "-u", "CLAUDE_HOME", QB_INVOKE_PATH, "list_provider_skills", args}, "",
      {{"HOME", (dir / "home").string()},
       {"XDG_DATA_HOME", (dir / "data").string()},
       {"XDG_CACHE_HOME", (dir / "cache").string()},
       {"QUILLBAY_LOG_DIR", (dir / "logs").string()}},
      dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The whole output is compared: a compact array with one record and a single newline, with
  // nothing else on stdout.
  EXPECT_EQ(result.out, R"([{"id":"codex:)" + skill.string() +
                            R"(","name":"My Skill","description":"Does things.","provider":"codex","source":"repo",)" +
                            R"("path":")" + skill.string() + "\"}]\n");
}

}  // namespace
