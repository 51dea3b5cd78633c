// Starting children from the managed installs: the node program, the staged adapters, the Codex
// adapter command line and the executables inside installs.
#include "runtime_env/adapter_invocations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime_env/codex_adapter_command.h"
#include "runtime_env/install_fixture.h"
#include "support/run_command.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using namespace test_archives;

using test_support::read_text;

class AdapterInvocations : public InstallFixture {
 protected:
  fs::path resources() { return tmp / "resources"; }
  void ship_script(const std::string& name, const std::string& content) {
    fs::create_directories(resources() / "scripts");
    std::ofstream(resources() / "scripts" / name) << content;
  }
  void publish_all() {
    publish("node", {exe("bin/node")});
    publish("codex", {exe("bin/codex")});
    publish("claude-sdk", {file("node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs", "export {}"),
                           exe("node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude")});
    publish("opencode", {exe("bin/opencode"), exe("bin/rg"), file("node_modules/@opencode-ai/sdk/package.json", "{}"),
                         file("node_modules/@opencode-ai/sdk/dist/index.js", "")});
  }
};

TEST_F(AdapterInvocations, CodexAdapterCommandInstallsCodexFirst) {
  publish_all();
  auto command = runtime_scripts::codex_adapter_command(site());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(command->args, (std::vector<std::string>{"--quillbay-codex-adapter", "--quillbay-managed-codex-bin",
                                                     (install_dir("codex") / "bin/codex").string()}));
  EXPECT_EQ(managed_runtime::codex_binary_path(install_dir("codex")), install_dir("codex") / "bin/codex");

  manifest.components["codex"].version = "2.0.0";
  manifest.components["codex"].platforms["linux-x86_64"].url = server.base_url() + "/nothing";
  auto failed = runtime_scripts::codex_adapter_command(site());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Quillbay's managed Codex runtime could not be installed or repaired: Download failed for " +
                                server.base_url() + "/nothing: HTTP 404 Not Found Open Runtime Health and retry.");
}

TEST_F(AdapterInvocations, ClaudeStagesItsFilesThenInstallsNode) {
  publish_all();
  ship_script("claude-agent-sdk-adapter.mjs", "// adapter v1");
  ship_script("ai-label-prompt.txt", "label prompt");
  auto invocation = managed_runtime::claude_adapter_invocation(site(), resources(), std::nullopt);
  ASSERT_TRUE(invocation) << invocation.error();
  EXPECT_EQ(invocation->node_program, (install_dir("node") / "bin/node").string());
  EXPECT_EQ(invocation->adapter_script, install_dir("claude-sdk") / "claude-agent-sdk-adapter.mjs");
  EXPECT_EQ(read_text(install_dir("claude-sdk") / "ai-label-prompt.txt"), "label prompt");
  EXPECT_EQ(managed_runtime::claude_binary_path(install_dir("claude-sdk")).value(),
            install_dir("claude-sdk") / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude");

  // Staged copies are refreshed every time, never invalidate the install and leave no temporary file.
  ship_script("claude-agent-sdk-adapter.mjs", "// adapter v2");
  ASSERT_TRUE(managed_runtime::claude_adapter_invocation(site(), resources(), std::nullopt));
  EXPECT_EQ(read_text(install_dir("claude-sdk") / "claude-agent-sdk-adapter.mjs"), "// adapter v2");
  auto validated = managed_runtime::installed_component_dir(site(), "claude-sdk");
  ASSERT_TRUE(validated && validated->has_value());
  for (const auto& e : fs::directory_iterator(install_dir("claude-sdk")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  EXPECT_EQ(server.requests("/claude-sdk.tar.gz"), 1);
  EXPECT_EQ(server.requests("/node.tar.gz"), 1);
}

TEST_F(AdapterInvocations, MissingScriptFailsBeforeAnyDownload) {
  publish_all();
  ship_script("claude-agent-sdk-adapter.mjs", "// adapter");
  auto invocation = managed_runtime::claude_adapter_invocation(site(), resources(), std::nullopt);
  ASSERT_FALSE(invocation);
  EXPECT_EQ(invocation.error(), "Runtime script not found: ai-label-prompt.txt");
  EXPECT_EQ(server.requests("/claude-sdk.tar.gz"), 0);
}

TEST_F(AdapterInvocations, OpenCodeInvocationAndItsUnframedErrors) {
  publish_all();
  ship_script("opencode-agent-sdk-adapter.mjs", "// opencode adapter");
  auto invocation = managed_runtime::opencode_adapter_invocation(site(), resources(), std::nullopt);
  ASSERT_TRUE(invocation) << invocation.error();
  EXPECT_EQ(invocation->opencode_program, (install_dir("opencode") / "bin/opencode").string());
  EXPECT_EQ(read_text(invocation->adapter_script), "// opencode adapter");

  manifest.components["opencode"].platforms.clear();
  auto unpublished = managed_runtime::opencode_adapter_invocation(site(), resources(), std::nullopt);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error(), "No managed opencode runtime is published for linux-x86_64.");

  manifest.components.erase("node");
  publish("opencode", {exe("bin/opencode"), exe("bin/rg"), file("node_modules/@opencode-ai/sdk/package.json", "{}"),
                       file("node_modules/@opencode-ai/sdk/dist/index.js", "")});
  auto no_node = managed_runtime::opencode_adapter_invocation(site(), resources(), std::nullopt);
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error(),
            "Quillbay's managed Node runtime could not be installed or repaired: Unknown managed runtime component: "
            "node Open Runtime Health and retry.");
}

// Both executables choose the adapter mode from the first argument alone.
TEST(ProcessMode, BothExecutablesStartTheAdapter) {
  for (const char* exe : {QB_APP_PATH, QB_INVOKE_PATH}) {
    auto result = test_support::run_command({exe, "--quillbay-codex-adapter"});
    EXPECT_EQ(result.exit_code, 1) << exe;
    auto first = result.out.substr(0, result.out.find('\n'));
    auto line = common::parse_json(first).value();
    EXPECT_EQ(line["provider_error_code"], "codex_cli_missing") << exe;
    EXPECT_NE(result.out.find(R"("type":"provider_stop")"), std::string::npos) << exe;
  }
}

}  // namespace
