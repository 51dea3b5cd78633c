// Reading the runtime manifest and looking up components and their archives.
#include "runtime_env/runtime_manifest.h"

#include <gtest/gtest.h>

#include "runtime_env/components.h"

namespace {

using namespace managed_runtime;

// The digests are two letters long and still parse: the parser does not check their length or
// form.
const char* kArchive = R"({"url":"https://h/r/a.tar.gz","sha256":"ab","treeSha256":"cd"})";

// The archive text is pasted in as raw JSON, so a caller can put a value of the wrong type there.
// The extra text lands between "version" and "platforms" and must bring its own trailing comma.
std::string manifest_with(const std::string& archive, const std::string& extra = "") {
  return R"({"schema":1,"releaseBase":"https://h/releases/runtime","components":{"node":{"version":"22.21.1",)" + extra +
         R"("platforms":{"linux-x86_64":)" + archive + "}}}}";
}

TEST(RuntimeManifestParse, AcceptsBothRecordFormsAndSkipsUnknownKeys) {
  auto object = parse_runtime_manifest(manifest_with(kArchive, R"("bundledRipgrepVersion":"15.1.0",)"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->components.at("node").platforms.at("linux-x86_64").tree_sha256, "cd");
  // In the array form the position replaces the key: schema then components, version then
  // platforms, and url, sha256, treeSha256. "t" is therefore the tree fingerprint.
  auto array = parse_runtime_manifest(R"([1,{"node":["22.21.1",{"linux-x86_64":["u","s","t"]}]}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->components.at("node").platforms.at("linux-x86_64").url, "u");
}

// Each text has one fault, and the messages are compared by prefix. A repeated key is an error and
// does not let the last value win. The unsupported schema has a message of its own, without the
// "Invalid runtime manifest" opening, because that text is well formed.
TEST(RuntimeManifestParse, ReportsFaults) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"{", "Invalid runtime manifest: "},
           {R"({"components":{}})", "Invalid runtime manifest: missing field `schema`"},
           {R"({"schema":1,"schema":1,"components":{}})", "Invalid runtime manifest: duplicate field `schema`"},
           {R"("text")", "Invalid runtime manifest: invalid type: string \"text\", expected struct RuntimeManifest"},
           {manifest_with("5"), "Invalid runtime manifest: invalid type: integer `5`, expected struct RuntimePlatformArchive"},
           {manifest_with(R"({"url":"u","sha256":"s"})"), "Invalid runtime manifest: missing field `treeSha256`"},
           {R"({"schema":2,"components":{}})", "Unsupported runtime manifest schema: 2"},
       }) {
    auto r = parse_runtime_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(RuntimeManifestLookup, ComponentsAndArchives) {
  auto m = parse_runtime_manifest(manifest_with(kArchive)).value();
  EXPECT_EQ(component_spec(m, "Node").error(), "Unknown managed runtime component: Node");
  EXPECT_EQ(platform_archive(m, "node").value()->sha256, "ab");

  // A checksum of blanks counts as missing, just like an empty one.
  m.components["node"].platforms["linux-x86_64"].sha256 = " \t";
  EXPECT_EQ(platform_archive(m, "node").error(),
            "Managed node runtime 22.21.1 has not been published for linux-x86_64 yet (missing checksum in runtime "
            "manifest). Run the runtime archive build during release.");
  // The padded value is accepted as a checksum, so the lookup moves on and complains about the
  // tree fingerprint instead. The checksum is tested first, which is why it has to be repaired
  // before this error can show.
  m.components["node"].platforms["linux-x86_64"].sha256 = " ab ";
  m.components["node"].platforms["linux-x86_64"].tree_sha256 = "";
  EXPECT_EQ(platform_archive(m, "node").error(),
            "Managed node runtime 22.21.1 has not been published for linux-x86_64 yet (missing extracted-tree "
            "fingerprint in runtime manifest). Run the runtime archive build during release.");
  // Never falls back to another platform's archive.
  auto other = m.components["node"].platforms.extract("linux-x86_64");
  // The record still lacks its tree fingerprint, but the error is about the platform: the lookup
  // looks for this platform's entry and never examines the other one.
  m.components["node"].platforms["darwin-aarch64"] = other.mapped();
  EXPECT_EQ(platform_archive(m, "node").error(), "No managed node runtime is published for linux-x86_64.");
}

TEST(EmbeddedManifest, PublishesEveryComponentForThisPlatform) {
  auto m = parse_runtime_manifest(embedded_manifest_text());
  ASSERT_TRUE(m) << m.error();
  // A second copy of the versions, kept by hand: raising a version in the embedded manifest means
  // changing it here too.
  const std::map<std::string, std::string> pins = {
      {"node", "22.21.1"}, {"claude-sdk", "0.3.207"}, {"codex", "0.144.1"}, {"opencode", "1.18.3"}};
  // The loop below goes through the pins, so this count is what catches a component added to the
  // manifest alone.
  ASSERT_EQ(m->components.size(), pins.size());
  for (const auto& [name, version] : pins) {
    EXPECT_EQ(component_spec(*m, name).value()->version, version);
    auto archive = platform_archive(*m, name);
    ASSERT_TRUE(archive) << archive.error();
    // For node the URL must end in "/quillbay-runtime-node-22.21.1-linux-x86_64.tar.gz", so a
    // version raised without its URL fails here.
    EXPECT_TRUE((*archive)->url.ends_with("/quillbay-runtime-" + name + "-" + version + "-linux-x86_64.tar.gz"));
    // A SHA-256 digest has 32 bytes, written as 64 hex digits; this also rules out the empty value
    // that marks an unpublished archive.
    EXPECT_EQ((*archive)->sha256.size(), 64u);
    EXPECT_EQ((*archive)->tree_sha256.size(), 64u);
    // A component in the manifest must also be in the program's own table, or the lookup by name
    // would find nothing.
    EXPECT_NE(find_component(name), nullptr);
  }
}

// The manifest's platform keys and the npm package names spell the processor differently: x86_64
// becomes x64, and aarch64 becomes arm64.
TEST(ClaudeNativeExecutable, PerPlatformKey) {
  EXPECT_EQ(claude_native_executable_relative_path("linux-x86_64").value(),
            "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude");
  EXPECT_EQ(claude_native_executable_relative_path("darwin-aarch64").value(),
            "node_modules/@anthropic-ai/claude-agent-sdk-darwin-arm64/claude");
  // The npm spelling is not accepted as a key, so "linux-arm64" is an error and not another way to
  // write linux-aarch64.
  EXPECT_EQ(claude_native_executable_relative_path("linux-arm64").error(), "Unsupported Claude runtime platform: linux-arm64");
}

}  // namespace
