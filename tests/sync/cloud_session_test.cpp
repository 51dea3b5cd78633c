// The cloud session commands, run with the same bodies over an in-memory keyring and over a real
// gnome-keyring on a private bus (cross-checked with secret-tool); the failures only the in-memory
// keyring can show; and the harness with and without a Secret Service.
#include "sync/cloud_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "login/fake_keyring.h"
#include "login/keyring_credential_vault.h"
#include "support/invoke_session.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"

namespace {

using command_registry::OrderedJson;
using command_registry::Payload;
using command_registry::Reply;
using common::Json;
using login_test::FakeKeyring;
namespace fs = std::filesystem;

// The tests look the item up under the constants that the auth callback code declares, so the
// lookups that bypass the commands follow a change of either name.
const std::string kService(auth_callback::kCloudAuthService);
const std::string kAccount(auth_callback::kCloudSessionAccount);

// Commands over an application whose keyring is the given one.
class SessionCommands {
 public:
  // The override is registered even when the pointer is null; CloudSession passes null for the
  // secret_service backend, whose tests then expect the item in the real service. The keyring is
  // held by raw pointer, so the caller must keep it alive as long as this object.
  explicit SessionCommands(secure_store::Keyring* keyring) : app_(test_support::make_test_app(dir_.path(), 1)) {
    app_.manage(std::make_shared<login_profiles::KeyringOverride>(login_profiles::KeyringOverride{keyring}));
    page_commands::register_auth_callback_commands(table_);
  }
  // Goes through the command table by name and waits for the result, so argument decoding and
  // error texts are tested along with the storage. The reply holds either the value or the error
  // text.
  Reply call(std::string_view name, const Json& args = Json::object()) {
    return command_registry::invoke_and_wait(table_, app_, name, Payload::from_json(args));
  }

 private:
  // Must stay declared before app_: members are initialised in this order, and the application is
  // built on this directory's path. Destruction runs the other way, so the directory outlasts the
  // application.
  test_support::TempDir dir_;
  app::AppHandle app_;
  command_registry::CommandTable table_;
};

enum class Backend { in_memory, secret_service };

class CloudSession : public ::testing::TestWithParam<Backend> {
 public:
  // The daemon is shared between tests, so an item left by an earlier one could be read as this
  // test's own. The in-memory keyring belongs to the fixture object and starts out new. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    if (real()) {
      ASSERT_TRUE(test_support::SecretServiceDaemon::shared().running());
      ASSERT_TRUE(commands.call("clear_quillbay_cloud_session"));
    }
  }
  // Leaves no item behind in the shared daemon. The reply is dropped, so a clear that fails here
  // does not fail the test.
  void TearDown() override { (void)commands.call("clear_quillbay_cloud_session"); }

  bool real() const { return GetParam() == Backend::secret_service; }

  // The item as the keyring itself has it (secret-tool for the real one).
  std::optional<std::string> item() {
    if (!real()) return fake.item(kService, kAccount);
    // Asks from outside the application, so a mistake made alike by the save and the read command
    // still shows. A nonzero exit is taken to mean that there is no such item.
    auto found = test_support::SecretServiceDaemon::shared().secret_tool({"lookup", "service", kService, "account", kAccount});
    if (found.exit_code != 0) return std::nullopt;
    return found.out;
  }
  // Returns a value even on failure, since EXPECT does not stop the test: the text "<failed>"
  // matches no expected result, so the caller's comparison fails too instead of reading an absent
  // value.
  OrderedJson ok(std::string_view name, const Json& args = Json::object()) {
    auto reply = commands.call(name, args);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply.value_or(OrderedJson("<failed>"));
  }

  // Declared before commands, whose initialiser takes its address; it is also destroyed after it.
  FakeKeyring fake;
  SessionCommands commands{real() ? nullptr : &fake};
};

TEST_P(CloudSession, SavesExactlyWhatItIsGivenReplacesItAndClears) {
  EXPECT_EQ(ok("read_quillbay_cloud_session"), nullptr) << "nothing saved yet";
  EXPECT_EQ(ok("clear_quillbay_cloud_session"), nullptr) << "clearing nothing succeeds";

  // The outer spaces tell a verbatim copy from a trimmed or re-serialised one: parsing and dumping
  // this text would give {"a":1} without them.
  const std::string session = " {\"a\":1} ";
  EXPECT_EQ(ok("save_quillbay_cloud_session", {{"sessionJson", session}}), nullptr);
  EXPECT_EQ(item(), session) << "stored byte for byte";
  EXPECT_EQ(ok("read_quillbay_cloud_session"), session);

  // Not checked as JSON; an empty text is a session too, not the absence of one.
  EXPECT_EQ(ok("save_quillbay_cloud_session", {{"sessionJson", "not json\n\tü"}}), nullptr);
  EXPECT_EQ(ok("read_quillbay_cloud_session"), "not json\n\tü");
  EXPECT_EQ(ok("save_quillbay_cloud_session", {{"sessionJson", ""}}), nullptr);
  // Read gives an empty string here and null after a clear, so a caller can tell an empty session
  // from none. The saves above had no clear between them, so each had to replace the text before
  // it.
  EXPECT_EQ(ok("read_quillbay_cloud_session"), "");

  EXPECT_EQ(ok("clear_quillbay_cloud_session"), nullptr);
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(ok("clear_quillbay_cloud_session"), nullptr);
  EXPECT_EQ(ok("read_quillbay_cloud_session"), nullptr);
}

TEST_P(CloudSession, AMistypedSessionIsNamedByItsTypeAlone) {
  // The error may name the type but not the value, which could be a session token: {"t":"tok"}
  // gives "invalid type: map, expected a string", without "tok".
  for (auto [value, type] : std::vector<std::pair<Json, std::string>>{
           {Json(987654321), "integer"}, {Json(true), "boolean"}, {Json::object({{"t", "tok"}}), "map"}}) {
    auto reply = commands.call("save_quillbay_cloud_session", {{"sessionJson", value}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "invalid args `sessionJson` for command `save_quillbay_cloud_session`: invalid type: " +
                                 type + ", expected a string");
  }
  // SetUp left the keyring empty, so an item found here could come only from one of the refused
  // saves.
  EXPECT_EQ(item(), std::nullopt);
}

// The lambda supplies the last part of the test names, so a failure tells which backend it came
// from.
INSTANTIATE_TEST_SUITE_P(Backends, CloudSession, ::testing::Values(Backend::in_memory, Backend::secret_service),
                         [](const auto& info) { return info.param == Backend::in_memory ? "InMemory" : "SecretService"; });

// A keyring whose calls throw, as a crashing job would.
class ThrowingKeyring final : public secure_store::Keyring {
 public:
  secure_store::StoreResult<std::string> get_password(std::string_view, std::string_view) override { throw boom(); }
  secure_store::StoreResult<void> set_password(std::string_view, std::string_view, std::string_view) override {
    throw boom();
  }
  secure_store::StoreResult<void> delete_password(std::string_view, std::string_view) override { throw boom(); }

 private:
  static std::runtime_error boom() { return std::runtime_error("keyring crashed"); }
};

TEST(CloudSessionFailures, EachCommandNamesItsStepAndKeepsThePreviousSession) {
  FakeKeyring fake;
  SessionCommands commands(&fake);
  fake.put(kService, kAccount, "previous");
  struct Case {
    FakeKeyring::Fault fault;
    const char* command;
    std::string error;
  };
  const Case cases[] = {
      {FakeKeyring::Fault::locked, "read_quillbay_cloud_session",
       "failed to read cloud auth session: Couldn't access platform secure storage: the keyring holding the item is locked"},
      {FakeKeyring::Fault::no_service, "clear_quillbay_cloud_session",
       "failed to clear cloud auth session: Couldn't access platform secure storage: The name org.freedesktop.secrets "
       "was not provided by any .service files"},
      {FakeKeyring::Fault::set_fails, "save_quillbay_cloud_session",
       "failed to save cloud auth session: Platform secure storage failure: the item could not be written"},
      {FakeKeyring::Fault::delete_fails, "clear_quillbay_cloud_session",
       "failed to clear cloud auth session: Platform secure storage failure: the item could not be deleted"},
  };
  // All cases send the same arguments, so read and clear get a sessionJson that they have no use
  // for. The item is then taken straight from the fake: "previous" must still be there, neither
  // replaced by "new" nor deleted.
  for (const auto& c : cases) {
    fake.inject(c.fault);
    auto reply = commands.call(c.command, {{"sessionJson", "new"}});
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(fake.item(kService, kAccount), "previous");
  }

  ThrowingKeyring throwing;
  SessionCommands crashing(&throwing);
  auto reply = crashing.call("read_quillbay_cloud_session");
  ASSERT_FALSE(reply);
  // The exception must come back as an error reply rather than leave the call. The text between
  // this start and the end checked below is not pinned.
  EXPECT_TRUE(reply.error().starts_with("cloud auth vault task failed: task ")) << reply.error();
  EXPECT_TRUE(reply.error().ends_with(" panicked with message keyring crashed")) << reply.error();
}

// Every file under root whose bytes contain text.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& text) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(text) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// The harness on a home of its own, on the given session bus.
std::map<std::string, std::string> harness_env(const test_support::TempDir& dir, const std::string& bus) {
  // Home, config, data, cache and log paths all lie inside the test's directory, so that files the
  // harness writes there are within reach of files_containing. The bus address decides which
  // Secret Service it meets, if one at all.
  return {{"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
          {"XDG_DATA_HOME", (dir / "home" / ".local" / "share").string()},
          {"XDG_CACHE_HOME", (dir / "home" / ".cache").string()},
          {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus}};
}

TEST(CloudSessionHarness, KeepsTheSessionInTheSecretServiceOfTheSessionBus) {
  auto& daemon = test_support::SecretServiceDaemon::shared();
  ASSERT_TRUE(daemon.running());
  test_support::TempDir dir;
  test_support::InvokeSession session(dir / "data", harness_env(dir, daemon.bus_address()));
  const std::string text = " {\"a\":1} ";
  EXPECT_EQ(session.call("save_quillbay_cloud_session", {{"sessionJson", text}}), nullptr);
  EXPECT_EQ(session.call("read_quillbay_cloud_session", Json::object()), text);
  // The harness is another process, so this lookup through the daemon shows that the item really
  // went to the service on that bus.
  EXPECT_EQ(daemon.secret_tool({"lookup", "service", kService, "account", kAccount}).out, text);
  EXPECT_EQ(session.call("clear_quillbay_cloud_session", Json::object()), nullptr);
  EXPECT_EQ(session.call("clear_quillbay_cloud_session", Json::object()), nullptr);
  EXPECT_EQ(session.call("read_quillbay_cloud_session", Json::object()), nullptr);
  // The harness is ended before the search, so files written on its way out are searched too. The
  // text searched for lacks the outer spaces, so a trimmed copy would be found as well.
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(files_containing(dir.path(), "{\"a\":1}"), std::vector<fs::path>{}) << "never in a file";
}

TEST(CloudSessionHarness, WithoutASecretServiceEveryCommandFailsAndNothingIsWritten) {
  test_support::TempDir dir;
  // The socket path runs through a directory that the test does not create, so there is no bus to
  // connect to.
  test_support::InvokeSession session(dir / "data",
                                      harness_env(dir, "unix:path=" + (dir / "no-bus" / "socket").string()));
  // Made of letters, digits and hyphens, which JSON does not escape, so a copy inside a JSON file
  // or a log line would have these same bytes.
  const std::string secret = "cloud-session-token-7f3a";
  for (auto [command, step] : std::vector<std::pair<std::string, std::string>>{
           {"save_quillbay_cloud_session", "save"}, {"read_quillbay_cloud_session", "read"},
           {"clear_quillbay_cloud_session", "clear"}}) {
    // The raw reply is needed because the error is the expected outcome. Without an "error" field
    // the text is empty, the prefix check fails and the dump shows what came instead.
    const Json reply = session.call_raw(command, {{"sessionJson", secret}});
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error.starts_with("failed to " + step + " cloud auth session: Couldn't access platform secure storage: "))
        << reply.dump();
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(files_containing(dir.path(), secret), std::vector<fs::path>{}) << "never a file to fall back to";
}

}  // namespace
