// "show_output" through the real endpoint: real files in the calling run's worktree (its ledger
// row names it), durable copies under the data folder, the node's payload in a real store, and the
// "agent:event" the front end hears.
#include "mcp/output_tools.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/file_io.h"
#include "db/ledger/ledger.h"
#include "mcp/artifact_files.h"
#include "mcp/graph_fixture.h"
#include "support/entry_swapper.h"

namespace {

using namespace mcp_test;

// Ties one run to real things on disk: ledger row "run-1" belongs to "node-1" in "ws-1" and names
// the folder worktree. Tests call show() and then compare four places that have to agree: the
// reply, the copy under the data folder, the node's stored payload and the recorded events.
class McpArtifacts : public McpGraphFixture {
 protected:
  void SetUp() override {
    McpGraphFixture::SetUp();
    fs::create_directories(worktree);
    // The payload starts with a "meta" entry beside the place where artifacts go, so a
    // registration that rewrote execution_data as a whole, instead of adding to it, would show up
    // as a lost key.
    node("node-1", "ws-1", {{"role", "assistant"}, {"execution_data", {{"meta", {{"k", 1}}}}}});
    db::AgentRunLedgerUpsert run;
    run.run_id = "run-1";
    run.assistant_node_id = "node-1";
    run.workspace_id = "ws-1";
    run.worktree_path = worktree.string();
    auto admitted = store->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, run); });
    ASSERT_TRUE(admitted) << admitted.error();
    // The sink is installed before start_all(), so no event can be emitted while nobody listens.
    // It may be called on a thread other than the test's, hence the lock it shares with
    // seen_events().
    app.set_event_sink([this](std::string_view name, const Json& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back({std::string(name), payload});
    });
    start_all();
  }
  // Returns the whole response object, so a test looks for "result" or "error" in it; a refused
  // call does not fail here.
  Json show(const Json& arguments) { return call(own_secret(), "show_output", arguments); }
  // Reads the row afresh on each call, so take it after the reply under test. The row must exist,
  // as SetUp ensures, because the optional is dereferenced unchecked.
  Json node_payload() { return common::parse_json(*text("SELECT payload_json FROM local_nodes WHERE id = 'node-1'")).value(); }
  // First column of the first row. No row and a failed read both come back as nullopt, so a caller
  // cannot tell them apart.
  std::optional<std::string> text(const std::string& statement) {
    auto read = store->read([&](db::ReadTx& tx) -> Result<std::optional<std::string>> {
      auto stmt = TRY(tx.conn().prepare(statement));
      if (!TRY(stmt.step())) return std::nullopt;
      return stmt.optional_text(0);
    });
    return read ? *read : std::nullopt;
  }
  // Creates missing parent folders and fills the file with the letter 'p', which makes the size
  // exact and the start of its base64 form predictable for the thumbnail check.
  void write_file(const fs::path& path, size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'p');
  }
  // Returns a copy made under the lock, so the caller can walk it while the sink goes on
  // appending.
  std::vector<std::pair<std::string, Json>> seen_events() {
    std::lock_guard lock(events_mutex);
    return events;
  }

  // Lies one level below dir, so a file put directly in dir is outside the worktree but still in
  // the fixture's own temporary folder.
  fs::path worktree = dir / "worktree";
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

TEST(McpArtifactNames, SafeFormsOfFileNames) {
  // Each byte that is not kept turns into one dash, with no merging: the space and bracket in " ("
  // give "--". Dashes at both ends are then dropped, and an empty remainder becomes "artifact", as
  // for "///". Dots stay but slashes do not, so "../x" ends as the single name "..-x". The literal
  // "\xFF" "a" is split because the letter a would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Plot (1).PNG", "My-Plot--1-.PNG"}, {"--a--", "a"},        {"", "artifact"},   {"\xC3\xA9t\xC3\xA9", "t"},
      {"../x", "..-x"},                       {"\xFF" "a", "a"},     {"///", "artifact"}, {"ok_name-1.txt", "ok_name-1.txt"},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(mcp::safe_artifact_filename(text), safe) << text;
}

TEST_F(McpArtifacts, AnImageInTheWorktreeIsCopiedRecordedAnnouncedAndAnswered) {
  // Exactly the largest size that still gets a thumbnail; the file of 2'000'001 bytes further down
  // is the first without one.
  write_file(worktree / "out/My Plot (1).PNG", 2'000'000);
  Json reply = show({{"path", (worktree / "out/My Plot (1).PNG").string()}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  Json answered = common::parse_json(text_of(reply)).value();
  EXPECT_EQ(answered["shown"], true);
  const Json& artifact = answered["artifact"];
  const std::string id = artifact["id"];
  ASSERT_TRUE(id.starts_with("node-1:artifact:")) << id;
  // The part after the prefix is generated for this call, so the expected copy name is built from
  // the answer: that part, a dash, and the safe form of the file name. The title and filename
  // fields keep the original spelling.
  const std::string uuid = id.substr(std::string("node-1:artifact:").size());
  const fs::path copy = app.dirs().data_dir / "artifacts" / "node-1" / (uuid + "-My-Plot--1-.PNG");
  EXPECT_EQ(artifact["storage"], (Json{{"backend", "local"}, {"path", copy.string()}}));
  ASSERT_TRUE(fs::exists(artifact["storage"]["path"].get<std::string>()));
  EXPECT_EQ(fs::file_size(artifact["storage"]["path"].get<std::string>()), 2'000'000u);
  EXPECT_EQ(artifact["kind"], "image");
  EXPECT_EQ(artifact["mimeType"], "image/png");
  EXPECT_EQ(artifact["title"], "My Plot (1).PNG");
  EXPECT_EQ(artifact["filename"], "My Plot (1).PNG");
  EXPECT_EQ(artifact["sizeBytes"], 2'000'000);
  EXPECT_EQ(artifact["isPrimary"], true);
  // The url key is removed from the answer while height and width remain as nulls, so the agent
  // never receives the image bytes as text.
  EXPECT_EQ(artifact["thumbnail"], (Json{{"height", nullptr}, {"width", nullptr}})) << "the data URL stays home";
  EXPECT_EQ(text_of(reply).find("data:image"), std::string::npos);

  // The stored record keeps its data-URL thumbnail, in both artifact lists; the node keeps the rest.
  Json payload = node_payload();
  ASSERT_EQ(payload["execution_data"]["artifacts"].size(), 1u);
  const Json& stored = payload["execution_data"]["artifacts"][0];
  EXPECT_TRUE(stored["thumbnail"]["url"].get<std::string>().starts_with("data:image/png;base64,cHBw"));
  // The same list is kept at the top level and under execution_data; a change that updates just
  // one of them fails here.
  EXPECT_EQ(payload["artifacts"], payload["execution_data"]["artifacts"]);
  EXPECT_EQ(payload["execution_data"]["meta"], (Json{{"k", 1}}));
  EXPECT_EQ(backend_log().find("data:image"), std::string::npos) << "the response log line has no thumbnail data";

  auto events = seen_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "agent:event");
  EXPECT_NE(events[0].second.dump().find("artifact_registered"), std::string::npos);
  EXPECT_NE(events[0].second.dump().find(id), std::string::npos);

  // One byte more: no thumbnail. A relative path is the worktree's.
  write_file(worktree / "big.png", 2'000'001);
  // With an id given, the copy's name starts with that id instead of a generated part: "big" and
  // "big.png" make "big-big.png".
  Json big = common::parse_json(text_of(show({{"path", "big.png"}, {"id", "big"}}))).value();
  EXPECT_FALSE(big["artifact"].contains("thumbnail"));
  EXPECT_EQ(big["artifact"]["sizeBytes"], 2'000'001);
  const fs::path big_copy = big["artifact"]["storage"]["path"].get<std::string>();
  EXPECT_EQ(big_copy, app.dirs().data_dir / "artifacts" / "node-1" / "big-big.png");
  EXPECT_TRUE(fs::exists(big_copy));

  // The durable copy registered again under its id and name is that file already: kept as it is.
  const auto copied_at = fs::last_write_time(big_copy);
  // Source and destination are the same path here only because the filename is passed: id "big"
  // plus "big.png" gives "big-big.png" again, whereas the name taken from the path would give
  // "big-big-big.png". Copying a file onto itself could truncate it, so both its time and its size
  // are checked.
  Json again = common::parse_json(text_of(show({{"path", big_copy.string()}, {"id", "big"}, {"filename", "big.png"}}))).value();
  EXPECT_EQ(again["artifact"]["storage"]["path"], big_copy.string());
  EXPECT_EQ(fs::last_write_time(big_copy), copied_at);
  EXPECT_EQ(fs::file_size(big_copy), 2'000'001u);
  // Two entries, not three: registering an id again replaces its record.
  EXPECT_EQ(node_payload()["execution_data"]["artifacts"].size(), 2u);
}

TEST_F(McpArtifacts, PathsOutsideTheRunAndOtherNodesAreRefused) {
  write_file(dir / "outside.txt", 10);
  fs::create_symlink(dir / "outside.txt", worktree / "link.txt");
  fs::create_symlink("../outside.txt", worktree / "climbing-link.txt");
  fs::create_symlink(dir.path(), worktree / "outer-folder-link");
  // The link target belongs to whichever process resolves it, so followed by the application it
  // would open the application's own descriptor 0.
  fs::create_symlink("/proc/self/fd/0", worktree / "fd-link.txt");
  fs::create_directories(worktree / "folder");
  write_file(worktree / "inside.txt", 10);
  const std::string outside = "Artifact path is outside the agent's worktree: ";
  struct Case {
    const char* name;
    Json arguments;
    Json error;
  };
  // Refusals of a path carry -32001 and repeat it as the agent wrote it, except the directory
  // case, which shows the resolved path; bad arguments carry -32602. The NUL case passes its
  // length, 10 + 1 + 18 = 29 bytes, since a plain literal would stop at the NUL and leave
  // "inside.txt", a file that exists.
  const std::vector<Case> cases = {
      // A link is followed only while it stays in the worktree.
      {"an absolute symlink out of the worktree", {{"path", "link.txt"}}, error_of(-32001, outside + "link.txt")},
      {"a relative symlink climbing out", {{"path", "climbing-link.txt"}}, error_of(-32001, outside + "climbing-link.txt")},
      {"a symlink to a descriptor the application holds", {{"path", "fd-link.txt"}},
       error_of(-32001, outside + "fd-link.txt")},
      {"a folder on the way linking out", {{"path", (worktree / "outer-folder-link/outside.txt").string()}},
       error_of(-32001, outside + (worktree / "outer-folder-link/outside.txt").string())},
      {"absolute path outside", {{"path", (dir / "outside.txt").string()}},
       error_of(-32001, outside + (dir / "outside.txt").string())},
      {"dot-dot out of the worktree", {{"path", "../outside.txt"}}, error_of(-32001, outside + "../outside.txt")},
      {"a directory", {{"path", "folder"}}, error_of(-32001, "Artifact path is not a file: " + (worktree / "folder").string())},
      {"a NUL byte, which the system would read as the end of the path",
       {{"path", std::string("inside.txt\0/../../outside.txt", 29)}},
       error_of(-32001, "Could not read artifact file: argument contains a NUL byte")},
      {"neither path nor url", {{"title", "t"}}, error_of(-32602, "path or url is required")},
      {"another node", {{"url", "https://x.test/a"}, {"node_id", "node-2"}},
       error_of(-32602, "node_id does not match the calling agent run")},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.arguments)["error"], c.error) << c.name;
  EXPECT_FALSE(fs::exists(app.dirs().data_dir / "artifacts" / "node-1" / "artifact-link.txt"));
  // A refusal must leave no trace: the payload was seeded without an "artifacts" key, so even an
  // empty list would mean the node had been written.
  EXPECT_FALSE(node_payload().contains("artifacts"));
  EXPECT_TRUE(seen_events().empty());
}

// Links that stay in the worktree are followed, to a file or through a folder, and the file they
// lead to is copied under the name the agent used.
TEST_F(McpArtifacts, LinksThatStayInTheWorktreeAreFollowedAndCopied) {
  fs::create_directories(worktree / "folder");
  std::ofstream(worktree / "inside.txt") << "inside";
  std::ofstream(worktree / "folder/inner.txt") << "inner";
  fs::create_symlink("inside.txt", worktree / "inner-link.txt");
  fs::create_symlink("folder", worktree / "folder-link");
  // A link's relative target is resolved from the folder holding the link, so this ".." climbs
  // from folder to the worktree and no further. A check that merely rejected ".." would wrongly
  // refuse it.
  fs::create_symlink("../inside.txt", worktree / "folder/up-link.txt");
  // The first pair spells out its types so that the list's element type can be deduced; the other
  // entries convert to it.
  for (const auto& [path, bytes] : {std::pair{std::string("inner-link.txt"), "inside"},
                                    {(worktree / "folder-link/inner.txt").string(), "inner"},
                                    {std::string("folder/up-link.txt"), "inside"}}) {
    Json reply = show({{"path", path}});
    ASSERT_TRUE(reply.contains("result")) << path << ": " << reply.dump();
    const fs::path copy = common::parse_json(text_of(reply)).value()["artifact"]["storage"]["path"].get<std::string>();
    // The name comes from the link, not its target: "inner-link.txt" gives a copy ending in
    // "-inner-link.txt", though the bytes are those of inside.txt.
    EXPECT_TRUE(copy.filename().string().ends_with("-" + fs::path(path).filename().string())) << copy;
    EXPECT_EQ(common::read_file_bytes(copy).value_or("unreadable"), bytes) << path;
  }
  EXPECT_EQ(node_payload()["execution_data"]["artifacts"].size(), 3u);
}

// A ledger row whose worktree path is not absolute names no worktree: a relative "path" resolved
// against it would be the application's working folder's file, copied into the artifacts.
TEST_F(McpArtifacts, ARunWhoseStoredWorktreeIsRelativeIsRefusedAndNothingIsCopied) {
  test_support::TempDir working;
  write_file(working / "SENTINEL", 3);
  write_file(working / "sub/notes.txt", 3);
  // The current folder belongs to the whole process, so it is put back even when an ASSERT leaves
  // the test early. The member previous is initialised before the constructor body changes the
  // folder, and in_working, declared after working, is destroyed first, so the process has left
  // the temporary folder by the time that object goes.
  struct WorkingFolder {
    fs::path previous = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() { fs::current_path(previous); }
  } in_working(working.path());
  // Both pairs name a file that exists when resolved from the working folder, "./SENTINEL" and
  // "sub/notes.txt", so the refusal cannot come from a missing file.
  for (const auto& [stored, path] : {std::pair{".", "SENTINEL"}, {"sub", "notes.txt"}}) {
    auto edited = store->write([&](db::Tx& tx) {
      return tx.conn().exec("UPDATE agent_run_ledger SET worktree_path = '" + std::string(stored) + "'");
    });
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(show({{"path", path}})["error"],
              error_of(-32001, "The calling run's stored worktree path \"" + std::string(stored) +
                                   "\" is not absolute; it names no worktree."))
        << stored;
  }
  // A URL needs no worktree and is still recorded.
  EXPECT_TRUE(show({{"url", "https://x.test/a"}}).contains("result"));
  // Even the node's artifact folder is absent, so the check on the worktree comes before anything
  // is created on disk.
  EXPECT_FALSE(fs::exists(app.dirs().data_dir / "artifacts" / "node-1"));
  EXPECT_EQ(node_payload()["artifacts"].size(), 1u);
}

TEST_F(McpArtifacts, UrlsAreRecordedWithoutACopy) {
  // "nodeId" is taken as another spelling of "node_id" and passes because it names the calling
  // run's own node. With no type, title or name given, the defaults asserted below apply; the
  // "report" in the URL is not used as a title.
  Json remote = common::parse_json(text_of(show({{"url", "https://x.test/report"}, {"nodeId", "node-1"}}))).value()["artifact"];
  EXPECT_EQ(remote["mimeType"], "application/octet-stream");
  EXPECT_EQ(remote["kind"], "file");
  EXPECT_EQ(remote["title"], "file");
  EXPECT_EQ(remote["storage"], (Json{{"backend", "remote"}, {"url", "https://x.test/report"}}));
  // A data URL is stored as "inline" rather than "remote", and the kind is matched without regard
  // to case: "Image" is recorded as "image".
  Json inline_image =
      common::parse_json(text_of(show({{"url", "data:image/png;base64,AA=="}, {"mime_type", "image/png"}, {"kind", "Image"}})))
          .value()["artifact"];
  EXPECT_EQ(inline_image["storage"]["backend"], "inline");
  EXPECT_EQ(inline_image["kind"], "image");
  EXPECT_TRUE(inline_image.contains("thumbnail"));
  EXPECT_FALSE(fs::exists(app.dirs().data_dir / "artifacts" / "node-1" / "artifact-report"));
  EXPECT_EQ(node_payload()["execution_data"]["artifacts"].size(), 2u);
}

// A process in the worktree swaps a folder for a link to the application's working folder while
// the agent shows a file in it: the file outside is never copied into the artifacts.
TEST_F(McpArtifacts, AFolderSwappedForALinkNeverCopiesAFileOutsideTheWorktree) {
  const test_support::FolderOrLinkOut race(worktree, dir / "elsewhere");
  std::vector<std::string> copied;
  // Either outcome of a call is legitimate, since the link may be in place at that moment; what
  // matters is the content whenever a call succeeds. The bytes are read inside the loop because
  // the fixed id gives each round the same destination name.
  for (int i = 0; i < 300; ++i) {
    Json reply = show({{"path", "race/SENTINEL"}, {"id", "race"}});
    if (!reply.contains("result")) continue;
    const fs::path copy = common::parse_json(text_of(reply)).value()["artifact"]["storage"]["path"].get<std::string>();
    copied.push_back(common::read_file_bytes(copy).value_or("unreadable"));
  }
  for (const std::string& bytes : copied) EXPECT_EQ(bytes, "inside");
}

// A writer that adds to another part of the node's payload while registrations land: neither side
// may lose what the other wrote. The writer makes a fixed number of changes, so the verdict does not
// depend on how fast either side runs, and it is joined on every way out of the test.
TEST_F(McpArtifacts, ARegistrationAndARunEventOnOneNodeAreBothKept) {
  constexpr int kFolds = 100, kRegistrations = 5;
  write_file(worktree / "a.txt", 5);
  std::mutex failure_mutex;
  std::string fold_failure;
  {
    // The thread is joined at the closing brace of this block, so the checks after it see all the
    // writes of both sides and can read fold_failure without the lock.
    std::jthread other([&] {
      for (int i = 0; i < kFolds; ++i) {
        // The payload is read and written back within one write transaction. Reading it beforehand
        // would let a registration land in between and be overwritten by the older copy.
        auto written = store->write([&](db::Tx& tx) -> Status {
          auto current = TRY(db::nodes::get_local_node_payload(tx, "node-1"));
          Json payload = common::parse_json(current.value_or("{}")).value_or(Json::object());
          payload["execution_data"]["meta"]["fold-" + std::to_string(i)] = i;
          return db::nodes::upsert_local_node(tx, "node-1", "ws-1", common::to_compact(payload));
        });
        if (!written) {
          std::lock_guard lock(failure_mutex);
          fold_failure = written.error();
          return;
        }
      }
    });
    // Each registration has its own id, "a-0" to "a-4", because a repeated id would replace a
    // record and the count below would no longer show a loss.
    for (int i = 0; i < kRegistrations; ++i)
      ASSERT_TRUE(show({{"path", "a.txt"}, {"id", "a-" + std::to_string(i)}}).contains("result"));
  }
  // Checked before the folds are counted: the writer stops at its first failed write, and the
  // folds it never made would otherwise be reported as lost.
  ASSERT_EQ(fold_failure, "");
  Json payload = node_payload();
  EXPECT_EQ(payload["execution_data"]["artifacts"].size(), size_t(kRegistrations)) << "no registration was lost";
  for (int i = 0; i < kFolds; ++i)
    EXPECT_TRUE(payload["execution_data"]["meta"].contains("fold-" + std::to_string(i))) << "fold " << i << " was lost";
}

}  // namespace
