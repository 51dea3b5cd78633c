// Composer attachments: stored through the command glue with a real cache directory, and once
// through the headless harness exactly as the page sends them.
#include "launch/composer_attachments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.h"
#include "common/file_io.h"
#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using composer_attachments::kMaxAttachmentBytes;

// The marker keeps a missing or unreadable file apart from an empty one, which matters where a
// test expects "".
std::string read_file(const fs::path& path) { return common::read_file_bytes(path).value_or("<unreadable>"); }

// A directory is iterated in no specified order, so the names are sorted before they are compared.
// A leftover temporary file would show up in the list; a missing directory makes the iterator
// throw.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own temporary directory, an application whose data lies inside it, and a
// command table with the launch commands. Saves go through the table as a command call, so
// argument reading and error texts are tested along with the storage.
class ComposerAttachments : public ::testing::Test {
 protected:
  ComposerAttachments() : app_(test_support::make_test_app(dir_ / "data")) { page_commands::register_launch_commands(table_); }

  // Takes the arguments as they are, so a test can leave out a key or give it the wrong type; the
  // overload below fills in all four as strings.
  command_registry::Reply save(Json args) {
    return command_registry::invoke_and_wait(table_, app_, "save_composer_attachment",
                                             command_registry::Payload::from_json(std::move(args)));
  }
  command_registry::Reply save(std::string_view workspace, std::string_view attachment, std::string_view filename,
                               std::string_view data) {
    return save(Json{{"workspaceId", workspace}, {"attachmentId", attachment}, {"filename", filename},
                     {"dataBase64", data}});
  }
  // The command makes this folder itself when it stores something, so its absence shows that a
  // refused save touched nothing.
  fs::path attachments() const { return app_.dirs().cache_dir / "composer-attachments"; }

  // Must stay ahead of app_: members are built in the order of declaration and app_ takes its path
  // from this one. It is also destroyed after app_, so the directory outlives the application's
  // own handle.
  test_support::TempDir dir_;
  app::AppHandle app_;
  command_registry::CommandTable table_;
};

// The steps and their order show in the results: white space is trimmed from the ends, each
// character other than ASCII letters, digits, ".", "-" and "_" becomes one "_", dots are then
// stripped from both ends, and the fallback stands in if nothing is left. So "../x.png" becomes
// ".._x.png" and then "_x.png", while ".." ends up empty and takes the fallback. Dots inside the
// text stay, as in "a..b-c_d".
TEST(SanitizeSegment, KeepsOneSafeSegmentOrTheFallback) {
  struct Case {
    std::string text, fallback, expected;
  };
  const Case cases[] = {
      {" my ws ", "workspace", "my_ws"},
      {"a/b", "attachment", "a_b"},
      {"../x.png", "attachment.bin", "_x.png"},  // the slash turns into "_" before the dots go
      {"", "attachment.bin", "attachment.bin"},
      {" \t ", "attachment.bin", "attachment.bin"},
      {"..", "attachment.bin", "attachment.bin"},
      {"...", "attachment.bin", "attachment.bin"},
      {".", "attachment", "attachment"},
      {".env", "attachment.bin", "env"},
      {"report.final.pdf", "attachment.bin", "report.final.pdf"},
      {"r\u00e9sum\u00e9.pdf", "attachment.bin", "r_sum_.pdf"},  // two-byte characters count once
      {"\u3000x\u00a0", "workspace", "x"},                       // Unicode white space is trimmed
      {"\U0001F600.png", "attachment.bin", "_.png"},              // so do four-byte ones
      {"/etc/passwd", "attachment.bin", "_etc_passwd"},
      {"a\\b:c*d", "attachment", "a_b_c_d"},
      {"a..b-c_d", "attachment", "a..b-c_d"},
      {"...hidden...", "attachment", "hidden"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(composer_attachments::sanitize_segment(c.text, c.fallback), c.expected) << c.text;
}

TEST_F(ComposerAttachments, StoresDataUrlsAndBareBase64UnderSanitizedSegments) {
  auto saved = save(" my ws ", "a/b", "../x.png", "data:image/png;base64,QUJD");
  ASSERT_TRUE(saved) << saved.error();
  const fs::path file = attachments() / "my_ws" / "a_b" / "_x.png";
  // Comparing the compact texts also fixes the order of the keys, path before size_bytes.
  EXPECT_EQ(common::to_compact(*saved),
            common::to_compact(common::OrderedJson{{"path", file.string()}, {"size_bytes", 3}}));
  EXPECT_EQ(read_file(file), "ABC");

  // The bare payload, with white space around it, overwrites the same file.
  ASSERT_TRUE(save(" my ws ", "a/b", "../x.png", " \r\nQUJDRA==\n "));
  // "QUJD" holds the three bytes "ABC" and "RA==" adds the "D".
  EXPECT_EQ(read_file(file), "ABCD");

  // Another name adds a second file beside it; an empty payload stores an empty file.
  auto empty = save("my_ws", "a_b", "", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["size_bytes"], 0);
  // The empty filename took its fallback. The ids "my_ws" and "a_b" are already in sanitized form,
  // so they name the same folder as the raw " my ws " and "a/b" above: different raw ids can share
  // a folder.
  EXPECT_EQ(read_file(file.parent_path() / "attachment.bin"), "");
  // Only the final names are there: no temporary file is left behind.
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"_x.png", "attachment.bin"}));
}

TEST_F(ComposerAttachments, RefusesPayloadsThatAreNotStrictBase64AndWritesNothing) {
  struct Case {
    // The part of the message after the common prefix. Symbols are given as byte values, and
    // offsets count from the start of what is decoded, after any accepted data URL header.
    std::string data, fault;
  };
  // "QR==" is refused because R has the value 17, binary 010001, and its low four bits do not fit
  // in the single byte encoded, so they must be zero; in "QUJ=" the same holds for the low two
  // bits of J, value 9. A length of 1 or 5 leaves one symbol over, too little for a byte. White
  // space is accepted around a payload but not within it. In the last case 195 is the first of the
  // two UTF-8 bytes of the accented letter, at offset 2 after the header.
  const Case cases[] = {
      {"QUI", "Invalid padding"},
      {"QUJDQQ", "Invalid padding"},
      {"QUJDQQ=", "Invalid padding"},
      {"data:text/plain,QUJD", "Invalid symbol 58, offset 4."},  // decoded whole: ":" is no symbol
      {"DATA:image/png;base64,QUJD", "Invalid symbol 58, offset 4."},
      {"data:image/png,base64,QUJD", "Invalid symbol 58, offset 4."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QUJD\nQUJD", "Invalid symbol 10, offset 4."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QUJD====", "Invalid symbol 61, offset 4."},
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"a:cd:", "Invalid symbol 58, offset 4."},  // a single stray last byte is named first
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"data:;base64,QU\u00e9", "Invalid symbol 195, offset 2."},
  };
  for (const Case& c : cases) {
    auto saved = save("w", "a", "f", c.data);
    ASSERT_FALSE(saved) << c.data;
    EXPECT_EQ(saved.error(), "Attachment data is not valid base64: " + c.fault) << c.data;
  }
  // Not even the folder may exist, so the payload has to be checked before any directory is
  // created.
  EXPECT_FALSE(fs::exists(attachments()));
}

TEST_F(ComposerAttachments, StoresExactlyTheLimitAndRefusesOneByteMore) {
  // The first and last bytes differ from the filler, so a copy that is shifted or cut at either
  // end does not compare equal.
  std::string bytes(kMaxAttachmentBytes, '\x5a');
  bytes.front() = '\x01';
  bytes.back() = '\xfe';
  auto saved = save("w", "a", "big.bin", "data:application/octet-stream;base64," + common::base64::encode(bytes));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["size_bytes"], kMaxAttachmentBytes);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both of the large strings.
  EXPECT_TRUE(read_file(attachments() / "w" / "a" / "big.bin") == bytes);

  bytes.push_back('\x00');
  std::string over = common::base64::encode(bytes);
  auto refused = save("w", "a", "bigger.bin", over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Attachment is too large. Maximum supported size is 50 MB.");
  // A fault anywhere in an oversized payload is still named first.
  over[over.size() - 8] = '*';
  // The encoded length is a multiple of four, so eight from the end is the start of the last group
  // but one, clear of any padding. The size refusal must therefore wait until the symbols have
  // been checked nearly to the end; 42 is the byte value of "*".
  EXPECT_EQ(save("w", "a", "bigger.bin", over).error(),
            "Attachment data is not valid base64: Invalid symbol 42, offset " + std::to_string(over.size() - 8) + ".");
  EXPECT_EQ(names_in(attachments() / "w" / "a"), std::vector<std::string>{"big.bin"});
}

TEST_F(ComposerAttachments, NeverWritesThroughALinkOrOverAFolder) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(attachments());
  fs::create_directory_symlink(outside, attachments() / "linked");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the saves below.
  std::ofstream(attachments() / "plain") << "a file";

  // The link stands where the workspace folder belongs. Following it would put the file in the
  // outside directory, so the save stops there and the error names the link itself.
  EXPECT_EQ(save("linked", "a", "f", "QUJD").error(), "Could not create attachment cache directory: " +
                                                         (attachments() / "linked").string() +
                                                         ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(save("w", "linked", "f", "QUJD"));  // a plain folder of that name is fine
  // Relies on the save just above, which created the "w" folder. This link sits one level lower,
  // in the attachment's place, and has to be refused in the same way.
  fs::create_directory_symlink(outside, attachments() / "w" / "link2");
  EXPECT_EQ(save("w", "link2", "f", "QUJD").error(), "Could not create attachment cache directory: " +
                                                         (attachments() / "w" / "link2").string() +
                                                         ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(save("plain", "a", "f", "QUJD").error(), "Could not create attachment cache directory: " +
                                                         (attachments() / "plain").string() +
                                                         ": Not a directory (os error 20)");
  // Checked after both saves through links, so it covers the two levels at once.
  EXPECT_TRUE(fs::is_empty(outside));

  // The final name taken by a folder: the write fails and leaves no temporary file.
  fs::create_directories(attachments() / "w" / "a" / "taken" / "inside");
  EXPECT_EQ(save("w", "a", "taken", "QUJD").error(), "Could not write attachment cache file: " +
                                                         (attachments() / "w" / "a" / "taken").string() +
                                                         ": Is a directory (os error 21)");
  EXPECT_EQ(names_in(attachments() / "w" / "a"), std::vector<std::string>{"taken"});
}

TEST_F(ComposerAttachments, ReadsItsFourTextArgumentsInOrder) {
  const std::string prefix = "invalid args `";
  EXPECT_EQ(save(Json::object()).error(),
            prefix + "workspaceId` for command `save_composer_attachment`: command save_composer_attachment missing "
                     "required key workspaceId");
  EXPECT_EQ(save(Json{{"workspaceId", "w"}, {"attachmentId", "a"}, {"filename", "f"}, {"dataBase64", 3}}).error(),
            prefix + "dataBase64` for command `save_composer_attachment`: invalid type: integer `3`, expected a string");
  // Filename is missing and "!" is not base64, yet the null attachmentId is reported: arguments
  // are read in order, and the first fault ends the call before the data is decoded.
  EXPECT_EQ(save(Json{{"workspaceId", "w"}, {"attachmentId", nullptr}, {"dataBase64", "!"}}).error(),
            prefix + "attachmentId` for command `save_composer_attachment`: invalid type: null, expected a string");
  EXPECT_FALSE(fs::exists(attachments()));
}

// Runs the separate program with its home, cache, data and log locations set inside the temporary
// directory, so the path it prints can be predicted in full.
TEST(ComposerAttachmentsHarness, SavesIntoTheXdgCacheDirectory) {
  test_support::TempDir dir;
  fs::create_directories(dir / "home");
  auto result = test_support::run_command(
      {QB_INVOKE_PATH, "save_composer_attachment",
       R"({"workspaceId":" my ws ","attachmentId":"a/b","filename":"../x.png","dataBase64":"data:image/png;base64,QUJD"})"},
      "",
      {{"HOME", (dir / "home").string()},
       {"XDG_CACHE_HOME", (dir / "cache").string()},
       {"XDG_DATA_HOME", (dir / "data").string()},
       {"QUILLBAY_LOG_DIR", (dir / "logs").string()}},
      dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const fs::path file = dir / "cache/com.quillbay.quillbay/composer-attachments/my_ws/a_b/_x.png";
  // Standard output must be exactly one compact JSON object and a newline; any other output on it
  // would fail the comparison.
  EXPECT_EQ(result.out, R"({"path":")" + file.string() + R"(","size_bytes":3})" + "\n");
  EXPECT_EQ(read_file(file), "ABC");
}

}  // namespace
