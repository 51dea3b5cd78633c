// Generated-image references, file names and the artifacts directory, in process.
#include "codex_adapter/image_artifacts.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

TEST(ImageArtifacts, CollectsReferencesUnderTheImageKeysOnly) {
  // Bare base64 under an image key is turned into a PNG data URL, so "QUJD" comes back as
  // "data:image/png;base64,QUJD". The ftp address, the number and the blank string are dropped
  // without an error. Nested arrays and objects are searched too.
  const Json item = {{"type", "imageGeneration"},
                     {"result", "QUJD"},                                 // not an image key
                     {"Image_URL", " https://x/a.png "},                 // keys compared in lower case; trimmed
                     {"nested", {{{"imageBase64", "QUJD"}}, {{"url", "data:"}}, {{"url", "ftp://x/b.png"}}, {{"url", 5}}}},
                     {"b64json", "   "}};
  std::vector<std::string> urls;
  codex_adapter::collect_image_urls(item, urls);
  // A bare "data:" is collected (it is longer than 4 bytes) and skipped when stored: it has no comma.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://x/a.png", "data:image/png;base64,QUJD", "data:"}));
}

TEST(ImageArtifacts, FileNamesAndDirectory) {
  EXPECT_EQ(codex_adapter::image_file_name("ig/1:x:image:0", "image/png"), "ig_1_x_image_0.png");
  // The explicit length 3 keeps the NUL byte inside the string. NUL and "/" each become "_" while
  // dots stay, so no path separator is left and ".." is just part of the name.
  EXPECT_EQ(codex_adapter::image_file_name(std::string("a\0b", 3) + "/../c", "image/jpg"), "a_b_.._c.jpg");
  EXPECT_EQ(codex_adapter::image_file_name("i", "image/svg+xml"), "i.svg");
  // The type is matched with its case, and one that is not recognised gets the png extension.
  EXPECT_EQ(codex_adapter::image_file_name("i", "IMAGE/JPEG"), "i.png");

  ::setenv("QUILLBAY_ARTIFACTS_DIR", "   ", 1);
  // A directory name of blanks counts as unset and gives the folder under the system's temporary
  // directory.
  EXPECT_EQ(codex_adapter::provider_images_dir(), fs::temp_directory_path() / "quillbay-provider-images");
  ::unsetenv("QUILLBAY_ARTIFACTS_DIR");

  const std::string created = codex_adapter::rfc3339_now_with_offset();
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  // Counts the digits of the fraction: what follows the dot, less the 6 characters of "+00:00".
  // For ".123+00:00" that is 10 - 0 - 1 - 6 = 3. Without a dot it is 0.
  const size_t fraction = created.find('.') == std::string::npos ? 0 : created.size() - created.find('.') - 1 - 6;
  EXPECT_TRUE(fraction == 0 || fraction == 3 || fraction == 6 || fraction == 9) << created;
}

TEST(ImageArtifacts, AnEmptyPayloadIsAnEmptyFileAndABareDataPrefixIsSkipped) {
  test_support::TempDir dir;
  ::setenv("QUILLBAY_ARTIFACTS_DIR", dir.path().c_str(), 1);
  std::vector<Json> events;
  codex_adapter::emit_provider_image_artifacts(std::nullopt, Json{{"url", "data:image/gif;base64,"}, {"more", {{"url", "data:"}}}}, std::nullopt,
                                               [&](const Json& event) { events.push_back(event); });
  ::unsetenv("QUILLBAY_ARTIFACTS_DIR");
  // Two references go in and one event comes out. ASSERT protects the reads of events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["artifact"]["sizeBytes"], 0);
  EXPECT_EQ(events[0]["artifact"]["node"], nullptr);
  EXPECT_EQ(events[0]["artifact"]["id"], "provider-image:1") << "the skipped bare prefix sorts first and keeps index 0";
  // The file name is the artifact id with ":" replaced by "_", and the extension comes from the
  // type in the data URL.
  EXPECT_TRUE(fs::exists(dir / "provider-image_1.gif"));
  EXPECT_EQ(fs::file_size(dir / "provider-image_1.gif"), 0u);
}

}  // namespace
