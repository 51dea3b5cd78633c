// The keyring vault, run twice with the same bodies: over an in-memory keyring (which can also
// fail on demand) and over a real gnome-keyring on a private bus, cross-checked with secret-tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/ids.h"
#include "fake_keyring.h"
#include "login/keyring_credential_vault.h"
#include "login/legacy_secret_file.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"

namespace {

using login_profiles::kLoginProfilesService;
using login_test::FakeKeyring;

enum class Backend { in_memory, secret_service };

// A file that cannot be opened reads as an empty string, so comparing the result with a non-empty
// text also proves that the file is still there.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a new fixture, so the temporary directory and the fake start empty. The real
// keyring is shared by the whole process, and there only the random account keeps one test's items
// apart from another's.
class Vault : public ::testing::TestWithParam<Backend> {
 public:
  void SetUp() override {
    // The last argument makes setenv replace the value an earlier test left in the process, so
    // legacy paths land in this test's own directory.
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    if (real()) {
      // A fatal failure in SetUp keeps the test body from running, so without a daemon the test
      // fails here and not at some later expectation.
      ASSERT_TRUE(test_support::SecretServiceDaemon::shared().running());
    }
    account = login_profiles::secret_account_id(common::new_uuid_v4());
  }

  // Also called while the members are being initialised, through keyring(). That works because the
  // test parameter is set before the fixture is constructed.
  bool real() const { return GetParam() == Backend::secret_service; }
  secure_store::Keyring& keyring() { return real() ? secure_store::system_keyring() : fake; }

  // The item as the keyring itself has it (secret-tool for the real one).
  std::optional<std::string> item() {
    if (!real()) return fake.item(std::string(kLoginProfilesService), account);
    auto found = test_support::SecretServiceDaemon::shared().secret_tool(
        {"lookup", "service", std::string(kLoginProfilesService), "account", account});
    // A nonzero exit of the lookup counts as "no item", which lets both backends answer with the
    // same nullopt.
    if (found.exit_code != 0) return std::nullopt;
    return found.out;
  }
  // An item put there behind the vault's back.
  void plant(const std::string& secret) {
    if (!real()) return fake.put(std::string(kLoginProfilesService), account, secret);
    auto stored = test_support::SecretServiceDaemon::shared().secret_tool(
        {"store", "--label=planted", "service", std::string(kLoginProfilesService), "account", account}, secret);
    // ASSERT_EQ leaves only plant, not the test that called it: a failed store is reported and the
    // test body goes on.
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }

  std::filesystem::path legacy_path() {
    auto path = login_profiles::file_secret_path(account);
    // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function with a
    // result. After a failure the caller continues with an empty path.
    EXPECT_TRUE(path) << path.error();
    return path.value_or(std::filesystem::path());
  }
  void write_legacy(const std::string& content) {
    std::filesystem::create_directories(legacy_path().parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the vault is next called.
    std::ofstream(legacy_path(), std::ios::binary) << content;
  }

  test_support::TempDir config_;
  FakeKeyring fake;
  // Must stay below fake: members are initialised in declaration order, and keyring() may hand out
  // a reference to fake, which then also outlives the vault.
  login_profiles::KeyringCredentialVault vault{keyring()};
  std::string account;
};

TEST_P(Vault, StoresExactlyWhatItIsGivenAndReplacesIt) {
  ASSERT_TRUE(vault.set_secret(account, "  first key\n"));
  EXPECT_EQ(item(), "  first key\n") << "the vault never trims";
  EXPECT_EQ(vault.get_secret(account).value_or("<error>"), "  first key\n");
  // Written only after the first store, so that the second one has a legacy copy to remove.
  write_legacy("stale");
  ASSERT_TRUE(vault.set_secret(account, "second"));
  EXPECT_EQ(item(), "second");
  EXPECT_FALSE(std::filesystem::exists(legacy_path())) << "a write removes the legacy copy";
  ASSERT_TRUE(vault.delete_secret(account));
  EXPECT_EQ(item(), std::nullopt);
}

TEST_P(Vault, ReadPrefersTheKeyringAndRemovesAStaleLegacyFile) {
  plant("from keyring");
  write_legacy("from file");
  EXPECT_EQ(vault.get_secret(account).value_or("<error>"), "from keyring");
  // The two texts differ, so the file's secret is dropped and not merged or written over the
  // keyring's.
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
}

TEST_P(Vault, FirstReadMigratesALegacyFileUnchanged) {
  write_legacy("sk-legacy\n");
  EXPECT_EQ(vault.get_secret(account).value_or("<error>"), "sk-legacy\n");
  EXPECT_EQ(item(), "sk-legacy\n");
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
  // The file is gone by now, so only the migrated item can supply this value.
  EXPECT_EQ(vault.get_secret(account).value_or("<error>"), "sk-legacy\n") << "the second read is the keyring's";
}

TEST_P(Vault, NoItemAndNoFileIsMissingCredentialsAndCreatesNothing) {
  auto missing = vault.get_secret(account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Login profile credentials are missing. Reconnect this profile in Logins and try again.");
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
  EXPECT_TRUE(vault.delete_secret(account)) << "deleting nothing succeeds";
}

TEST_P(Vault, AnUnreadableLegacyFileIsReportedAndNotMigrated) {
  std::filesystem::create_directories(legacy_path());  // a directory where the file should be
  auto directory = vault.get_secret(account);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Could not access login profile credentials: Is a directory (os error 21)");
  // Takes away only the empty directory. Its parent stays, and the symbolic link below needs it.
  std::filesystem::remove(legacy_path());

  // A symbolic link is refused, not followed.
  test_support::TempDir elsewhere;
  // Plain readable text, so following the link would succeed and return it, and the expected error
  // would not appear.
  std::ofstream(elsewhere / "other") << "not a secret";
  std::filesystem::create_symlink(elsewhere / "other", legacy_path());
  auto link = vault.get_secret(account);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Could not access login profile credentials: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(item(), std::nullopt);

  // Removes the link itself, not its target. Left in place, it would make write_legacy write
  // through it into the other file.
  std::filesystem::remove(legacy_path());
  write_legacy("\xff\xfe");
  auto binary = vault.get_secret(account);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "Could not access login profile credentials: stream did not contain valid UTF-8");
}

TEST_P(Vault, DeleteRemovesBothCopies) {
  plant("k");
  write_legacy("k");
  ASSERT_TRUE(vault.delete_secret(account));
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
}

INSTANTIATE_TEST_SUITE_P(Backends, Vault, ::testing::Values(Backend::in_memory, Backend::secret_service),
                         [](const auto& info) { return info.param == Backend::in_memory ? "InMemory" : "SecretService"; });

// Failures only the in-memory keyring can show on demand.
class FailingKeyringVault : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    // Has to come after setenv, since the path is derived from XDG_CONFIG_HOME. The account can be
    // a fixed one here because each test has a fake keyring of its own.
    path = login_profiles::file_secret_path(account).value();
    std::filesystem::create_directories(path.parent_path());
  }
  test_support::TempDir config_;
  FakeKeyring fake;
  login_profiles::KeyringCredentialVault vault{fake};
  std::string account = login_profiles::secret_account_id("6f1c0e2a-0000-4000-8000-000000000000");
  std::filesystem::path path;
};

TEST_F(FailingKeyringVault, LegacyFileNameKeepsOnlyLettersDigitsAndHyphens) {
  EXPECT_EQ(path.filename(), "login-profile_6f1c0e2a-0000-4000-8000-000000000000_primary");
  EXPECT_EQ(path.parent_path(), config_.path() / "com.quillbay.quillbay" / "login-profile-secrets");
  // Each refused character becomes one underscore: "../../" gives six, "x" stays, "/." gives two
  // and "y" stays. With no dot or slash left, the name cannot climb out of the directory.
  EXPECT_EQ(login_profiles::file_secret_path("../../x/.y").value().filename(), "______x__y");
}

TEST_F(FailingKeyringVault, AccessFailuresNeverFallBackToTheLegacyFile) {
  std::ofstream(path) << "legacy";
  // Both rounds use the one file written above, so the second round also depends on the first
  // having left it alone.
  for (auto fault : {FakeKeyring::Fault::locked, FakeKeyring::Fault::no_service}) {
    fake.inject(fault);
    auto read = vault.get_secret(account);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Couldn't access platform secure storage: ")) << read.error();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the file is neither read nor removed";
  }
}

TEST_F(FailingKeyringVault, AFailedMigrationWriteKeepsTheFile) {
  std::ofstream(path) << "legacy";
  // Lookups still work under this fault: the keyring answers that it has no item, the file is
  // read, and only the write into the keyring fails. The fault stays set for the set_secret below.
  fake.inject(FakeKeyring::Fault::set_fails);
  auto read = vault.get_secret(account);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Platform secure storage failure: the item could not be written");
  // Holds only if the vault writes the keyring item first and removes the file after that
  // succeeds; the other order would lose the secret.
  EXPECT_EQ(read_all(path), "legacy");
  EXPECT_FALSE(vault.set_secret(account, "new"));
  EXPECT_EQ(read_all(path), "legacy") << "a refused write leaves the old copy in place";
}

TEST_F(FailingKeyringVault, DeleteReportsEachFailureAndBothTogether) {
  fake.put(std::string(kLoginProfilesService), account, "k");
  fake.inject(FakeKeyring::Fault::delete_fails);
  // No legacy file exists yet, so the error carries the keyring's part alone.
  auto keyring_only = vault.delete_secret(account);
  ASSERT_FALSE(keyring_only);
  EXPECT_EQ(keyring_only.error(), "Platform secure storage failure: the item could not be deleted");

  std::filesystem::create_directories(path);  // a legacy "file" that unlink cannot remove
  // delete_fails is still in force, so both removals fail. The joined message shows that the file
  // is attempted even after the keyring has refused.
  auto both = vault.delete_secret(account);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            "Platform secure storage failure: the item could not be deleted; also failed to delete legacy credential "
            "file: failed to delete login profile secret fallback " +
                path.string() + ": Is a directory (os error 21)");

  fake.inject(FakeKeyring::Fault::none);
  auto file_only = vault.delete_secret(account);
  ASSERT_FALSE(file_only);
  EXPECT_EQ(file_only.error(), "failed to delete login profile secret fallback " + path.string() +
                                   ": Is a directory (os error 21)");
  EXPECT_EQ(fake.size(), 0u) << "the keyring item went although the file could not";
}

// Only another tool can put a second item at one address: the real keyring alone.
TEST(SecretServiceVault, TwoItemsAtOneAddressAreAmbiguousNotGuessed) {
  test_support::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto& daemon = test_support::SecretServiceDaemon::shared();
  ASSERT_TRUE(daemon.running());
  login_profiles::KeyringCredentialVault vault;
  const auto account = login_profiles::secret_account_id(common::new_uuid_v4());
  const std::string service(kLoginProfilesService);
  ASSERT_EQ(daemon.secret_tool({"store", "--label=one", "service", service, "account", account}, "one").exit_code, 0);
  // The extra attribute makes this a separate item, where an identical set would replace the
  // first. A search by service and account still matches both.
  ASSERT_EQ(
      daemon.secret_tool({"store", "--label=two", "service", service, "account", account, "extra", "x"}, "two").exit_code,
      0);
  auto read = vault.get_secret(account);
  ASSERT_FALSE(read);
  // Only the start is compared, because the object paths that follow are chosen by the daemon.
  EXPECT_TRUE(read.error().starts_with("Entry is matched by 2 credentials: [/org/freedesktop/secrets/")) << read.error();
  // Deletion refuses in the same way and does not pick one of the two items.
  auto removal = vault.delete_secret(account);
  ASSERT_FALSE(removal);
  EXPECT_TRUE(removal.error().starts_with("Entry is matched by 2 credentials: ")) << removal.error();
}

TEST(SecureStoreEntry, EmptyAttributesAreRefusedBeforeTheKeyringIsTouched) {
  FakeKeyring fake;
  auto no_service = secure_store::open_entry("", "a", fake);
  ASSERT_FALSE(no_service);
  // The error here is an object with a message field, unlike the vault's own errors, which are
  // plain strings.
  EXPECT_EQ(no_service.error().message, "Attribute service is invalid: cannot be empty");
  auto no_account = secure_store::open_entry("s", "", fake);
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().message, "Attribute account is invalid: cannot be empty");
}

}  // namespace
