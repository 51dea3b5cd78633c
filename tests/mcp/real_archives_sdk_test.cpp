// The MCP TypeScript SDK's own client (installed by npm from the lockfile in sdk_client/, kept in the
// peers cache) run by the packed node against the server: the SDK must connect over Streamable
// HTTP with the run's secret, read the 22 tools and see an unrouted name as an McpError.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "common/sha256.h"
#include "mcp/graph_fixture.h"
#include "mcp/mcp_fixture.h"
#include "scripts/script_harness.h"
#include "support/peers_cache.h"

namespace {

using namespace mcp_test;

const fs::path kClientSource = fs::path(QB_SOURCE_DIR) / "tests/mcp/sdk_client";

// The SDK's install in the peers cache, keyed by the lockfile; npm runs once per lockfile and
// machine, one process at a time. Empty with *skip set when npm cannot be reached.
fs::path sdk_install(std::string* skip, std::string* failure) {
  const std::string lock = read_file(kClientSource / "package-lock.json");
  const fs::path dir = test_support::peers_cache() / ("mcp-sdk-client-" + common::sha256_hex(lock).substr(0, 16));
  if (fs::exists(dir / ".complete")) return dir;
  fs::create_directories(test_support::peers_cache());
  const int lock_fd = ::open((test_support::peers_cache() / "mcp-sdk-client.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) return *failure = "cannot lock the peers cache", fs::path{};
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};
  if (fs::exists(dir / ".complete")) return dir;

  const fs::path staging = dir.string() + ".tmp-" + std::to_string(::getpid());
  fs::remove_all(staging);
  fs::create_directories(staging);
  for (const char* file : {"package.json", "package-lock.json"}) fs::copy_file(kClientSource / file, staging / file);
  const std::string npm_cache = (test_support::peers_cache() / "npm").string();
  auto installed = test_support::run_command(
      {"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--prefer-offline", "--cache", npm_cache}, {}, {}, staging);
  if (installed.exit_code != 0) {
    fs::remove_all(staging);
    if (test_support::run_command({"npm", "ping", "--cache", npm_cache}).exit_code != 0)
      return *skip = "npm registry unreachable and the MCP SDK is not cached", fs::path{};
    return *failure = "npm ci failed: " + installed.err, fs::path{};
  }
  std::ofstream(staging / ".complete") << "ok";
  fs::rename(staging, dir);
  return dir;
}

class McpSdkClient : public McpServerFixture {
 protected:
  void SetUp() override {
    McpServerFixture::SetUp();
    std::string skip, failure;
    node_ = script_harness::real_install("node", &skip, &failure);
    if (skip.empty() && failure.empty()) sdk_ = sdk_install(&skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    // The script beside a link to the SDK's node_modules, as node resolves packages.
    fs::copy_file(kClientSource / "list_tools.mjs", dir / "list_tools.mjs");
    fs::create_directory_symlink(sdk_ / "node_modules", dir / "node_modules");
    start();
  }

  // Runs the client script; its one output line as JSON.
  Json run_client(const std::string& secret, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {(node_ / "bin/node").string(), (dir / "list_tools.mjs").string(),
                                     url() + "?quillbay_node_id=node-1", secret};
    argv.insert(argv.end(), extra.begin(), extra.end());
    script_harness::ScriptChild child(argv, {}, dir.path());
    const int code = child.wait(std::chrono::seconds(120));
    auto lines = child.lines();
    EXPECT_EQ(code, 0) << child.stderr_text();
    if (lines.empty()) {
      ADD_FAILURE() << "no output: " << child.stderr_text();
      return nullptr;
    }
    return common::parse_json(lines.back()).value_or(Json());
  }

  fs::path node_, sdk_;
};

TEST_F(McpSdkClient, ConnectsListsTheToolsAndSeesAnUnroutedNameAsAnMcpError) {
  Json seen = run_client(own_secret());
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["server"], (Json{{"name", "Quillbay MCP"}, {"version", "0.1.0"}}));
  EXPECT_EQ(seen["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  ASSERT_EQ(seen["tools"].size(), 22u) << seen.dump();
  EXPECT_EQ(seen["tools"][0], "list_prompt_templates");
  EXPECT_EQ(seen["tools"][21], "query_commits");
  EXPECT_EQ(seen["unknown"]["mcpError"], true) << seen.dump();
  EXPECT_EQ(seen["unknown"]["code"], -32602);
  EXPECT_NE(seen["unknown"]["message"].get<std::string>().find("Unknown tool"), std::string::npos);
}

TEST_F(McpSdkClient, AWrongSecretCannotConnect) {
  Json seen = run_client("qbmcp_" + std::string(64, 'f'), {"--wrong-secret"});
  EXPECT_EQ(seen["connected"], false) << seen.dump();
  EXPECT_EQ(backend_log().find("[MCP] POST request"), std::string::npos) << "nothing was answered";
}

// The same client against the working-memory tools on a real store: a put, then a get.
class McpMemorySdk : public McpGraphFixture {
 protected:
  void SetUp() override {
    McpGraphFixture::SetUp();
    std::string skip, failure;
    node_ = script_harness::real_install("node", &skip, &failure);
    if (skip.empty() && failure.empty()) sdk_ = sdk_install(&skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    fs::copy_file(kClientSource / "working_memory.mjs", dir / "working_memory.mjs");
    fs::create_directory_symlink(sdk_ / "node_modules", dir / "node_modules");
    node("node-1", "ws-1");
    start_all();
  }

  fs::path node_, sdk_;
};

TEST_F(McpMemorySdk, TheSdkClientPutsAValueAndGetsItBack) {
  script_harness::ScriptChild child({(node_ / "bin/node").string(), (dir / "working_memory.mjs").string(), url(), own_secret()},
                                    {}, dir.path());
  ASSERT_EQ(child.wait(std::chrono::seconds(120)), 0) << child.stderr_text();
  auto lines = child.lines();
  ASSERT_FALSE(lines.empty()) << child.stderr_text();
  Json seen = common::parse_json(lines.back()).value_or(Json());
  EXPECT_EQ(seen["put"]["content"][0]["text"], "Stored working-memory value 'plan' (15 bytes).") << seen.dump();
  EXPECT_EQ(seen["get"]["content"][0]["text"],
            "Working memory: plan\nKind: value\n\n{\n  \"steps\": [\n    1,\n    2\n  ]\n}") << seen.dump();
  EXPECT_EQ(seen["get"]["metadata"]["sizeBytes"], 15) << seen.dump();
}

}  // namespace
