// The updater against a loopback HTTP server, with releases signed in the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/app_config.h"
#include "shell/minisign.h"
#include "shell/updater.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A minisign key pair made for the test.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  // sodium_init gives 0 the first time and 1 when the library is already initialised, so a second
  // key in the same process passes too.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The blob is 2 + 8 + 32 = 42 bytes: algorithm tag, key id, public key. It is encoded twice,
  // once as the second line of the key text and once more with that whole text.
  std::string encoded_public_key() const {
    std::string blob = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) + std::string(reinterpret_cast<const char*>(pk), 32);
    return minisign::base64_encode("untrusted comment: minisign public key: TEST\n" + minisign::base64_encode(blob) + "\n");
  }
  // The four-line signature text, base64-encoded as release manifests carry it.
  std::string sign(const std::string& message, bool prehash = true) const {
    // With prehash the signature covers the 64-byte BLAKE2b digest of the message and the tag is
    // "ED"; without it, the message itself and "Ed". Tag and signed bytes have to change together,
    // since the tag tells a verifier which form to check.
    std::string signed_bytes = message;
    if (prehash) {
      unsigned char digest[64];
      crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
      signed_bytes.assign(reinterpret_cast<char*>(digest), 64);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(), sk);
    std::string blob = std::string(prehash ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) +
                       std::string(reinterpret_cast<char*>(sig), 64);
    // The second signature covers the 64 bytes of the first followed by the trusted comment, which
    // ties the comment to this one signature.
    std::string trusted = "timestamp:1700000000\tfile:release";
    std::string global_msg = std::string(reinterpret_cast<char*>(sig), 64) + trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    std::string text = "untrusted comment: signature from test key\n" + minisign::base64_encode(blob) +
                       "\ntrusted comment: " + trusted + "\n" +
                       minisign::base64_encode(std::string(reinterpret_cast<char*>(global), 64)) + "\n";
    return minisign::base64_encode(text);
  }
};

// Serves fixed bodies by path on 127.0.0.1, one request per connection, until destroyed.
class LoopbackServer {
 public:
  // The port in addr stays 0, so the system picks a free one and getsockname reads it back for
  // url(). The socket listens before the constructor returns, so a client may connect before
  // serve() reaches accept. The thread starts in the body because m_ and bodies_ are declared
  // after thread_ and must exist first.
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() may be blocked in accept, where setting stop_ alone would not reach it; the shutdown
  // wakes it so that the join can return.
  ~LoopbackServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Replaces what the path served before. The lock is needed because the serving thread reads the
  // map while a test publishes.
  void put(const std::string& path, const std::string& body) {
    std::lock_guard lock(m_);
    bodies_[path] = body;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request body is not looked at.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      // Skips the four characters of "GET " and takes the text up to the next space: in "GET /a
      // HTTP/1.1" that space is at 6, so 6 - 4 = 2 characters give "/a".
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::string response;
      {
        // The lock covers only building the response from the map, so a slow client does not hold
        // up put().
        std::lock_guard lock(m_);
        auto it = bodies_.find(path);
        if (it == bodies_.end()) response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        else
          response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                     "\r\nConnection: close\r\n\r\n" + it->second;
      }
      (void)!write(c, response.data(), response.size());
      close(c);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, std::string> bodies_;
};

// Gives each test its own server, key and staging folder, with a signed 0.4.0 already published
// against a current version of 0.3.4. Tests then publish again or overwrite single paths to create
// the case they need.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.endpoints = {server.url("/releases/latest.json")};
    settings.pubkey = key.encoded_public_key();
    settings.current_version = "0.3.4";
    settings.staging_dir = dir / "updates";
    publish("0.4.0", release);
  }
  // The manifest is signed with key whatever release_signer is, so passing another signer yields a
  // manifest that verifies and names a release that does not. Each call rewrites all three paths,
  // which also undoes an earlier tampering.
  void publish(const std::string& version, const std::string& bytes, const TestKey* release_signer = nullptr) {
    server.put("/download/quillbay", bytes);
    common::Json manifest = {
        {"version", version},
        {"notes", "fixes"},
        {"pub_date", "2025-01-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url("/download/quillbay")}, {"signature", (release_signer ? *release_signer : key).sign(bytes)}}}}}};
    // The signature is over these exact bytes, so the text is kept for tests that alter it or sign
    // it again. The manifest is signed without prehashing and the release with it, so both
    // signature forms are exercised.
    manifest_text = manifest.dump();
    server.put("/releases/latest.json", manifest_text);
    server.put("/releases/latest.json.sig", key.sign(manifest_text, false));
  }
  test_support::TempDir dir;
  LoopbackServer server;
  TestKey key;
  updater::Settings settings;
  std::string release = "#!/bin/sh\necho new release\n";
  std::string manifest_text;
};

TEST_F(Updater, AcceptsASignedManifestAndDownloadsAVerifiedRelease) {
  auto update = updater::check(settings);
  ASSERT_TRUE(update) << update.error();
  // The result has two layers: the outer one fails on an error, the inner one is empty when there
  // is no newer version.
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "0.4.0");
  auto path = updater::download(settings, **update);
  ASSERT_TRUE(path) << path.error();
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), release);
  // Exactly one entry means that no partial or temporary file stays beside the release.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings.staging_dir), fs::directory_iterator()), 1);
}

TEST_F(Updater, ReportsNoUpdateForTheSameOrAnOlderVersion) {
  for (const char* v : {"0.3.4", "0.3.3", "v0.2.9"}) {
    publish(v, release);
    auto update = updater::check(settings);
    ASSERT_TRUE(update) << update.error();
    EXPECT_FALSE(update->has_value()) << v;
  }
}

TEST_F(Updater, RefusesManifestsThatDoNotVerify) {
  // Tampered after signing.
  server.put("/releases/latest.json", manifest_text + " ");
  // One added space leaves the JSON's meaning unchanged, yet the check must fail because the
  // signature covers bytes.
  EXPECT_TRUE(updater::check(settings).error().starts_with("the release manifest was refused: ")) << updater::check(settings).error();
  // An empty signature.
  publish("0.4.0", release);
  server.put("/releases/latest.json.sig", "");
  EXPECT_FALSE(updater::check(settings));
  // Signed by another key.
  TestKey other;
  publish("0.4.0", release);
  // Publishing first restores a good manifest, so the foreign signature is the only thing wrong
  // here.
  server.put("/releases/latest.json.sig", other.sign(manifest_text, false));
  EXPECT_NE(updater::check(settings).error().find("another key"), std::string::npos);
}

TEST_F(Updater, KeepsNothingOfAReleaseWhoseSignatureFails) {
  TestKey other;
  // Only the release carries the other key's signature, so check succeeds and the refusal comes
  // from download.
  publish("0.4.0", release, &other);
  auto update = updater::check(settings);
  ASSERT_TRUE(update && update->has_value());
  auto path = updater::download(settings, **update);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("the downloaded release was refused")) << path.error();
  // Passes when the staging folder was never made as well as when it is empty.
  EXPECT_FALSE(fs::exists(settings.staging_dir) && !fs::is_empty(settings.staging_dir));
}

TEST_F(Updater, InstallChecksTheStagedFileAgain) {
  auto update = updater::check(settings);
  ASSERT_TRUE(update && update->has_value());
  auto path = updater::download(settings, **update);
  ASSERT_TRUE(path);
  // Alters the file after download has verified it, so only a second verification inside install
  // can notice.
  std::ofstream(*path, std::ios::binary) << "tampered";
  auto target = dir / "Quillbay.AppImage";
  std::ofstream(target) << "old";
  setenv("APPIMAGE", target.c_str(), 1);
  EXPECT_FALSE(updater::install(settings, **update, *path));
  std::ifstream old(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");

  // The staged copy was spoiled above, so a good one has to be fetched before the install that
  // should succeed.
  path = updater::download(settings, **update);
  ASSERT_TRUE(path);
  auto installed = updater::install(settings, **update, *path);
  ASSERT_TRUE(installed) << installed.error();
  std::ifstream now(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), release);
  // The variable belongs to the whole process and would otherwise reach later tests.
  unsetenv("APPIMAGE");
}

// Unset, empty and whitespace-only values all leave the configured key in force; any other value
// wins after its surrounding whitespace is trimmed.
TEST(UpdaterKey, EnvironmentKeyReplacesTheConfiguredOneWhenNotBlank) {
  EXPECT_EQ(updater::pubkey_in_force("configured", nullptr), "configured");
  EXPECT_EQ(updater::pubkey_in_force("configured", ""), "configured");
  EXPECT_EQ(updater::pubkey_in_force("configured", " \t\n "), "configured");
  EXPECT_EQ(updater::pubkey_in_force("configured", "  other\n"), "other");
  auto builtin = minisign::parse_public_key(app_config::kUpdaterPubkey);
  EXPECT_TRUE(builtin) << builtin.error();
  EXPECT_FALSE(minisign::parse_public_key("bm90IGEga2V5"));
}

}  // namespace
