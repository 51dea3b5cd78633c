// Turning the selected artifacts into turn/start's input: a table of the cases that decide
// whether and how an image reaches the model.
#include "codex_adapter/turn_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "codex_adapter/turn_start_line.h"
#include "common/base64.h"
#include "common/unique_fd.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace {

using common::Json;

// Builds the item an attached image is expected to become. Whole items are compared with it, so an
// added member or another value of detail also fails a test.
Json image(const std::string& url) { return Json{{"detail", "auto"}, {"type", "image"}, {"url", url}}; }

// The input's JSON, as written into the turn/start line.
Json input_items(codex_adapter::PreparedTurnInput& prepared) {
  // The text is appended straight to a string, so parsing it back also checks that it is
  // well-formed JSON. The argument is not const: writing the items can still add to the skipped
  // records.
  std::string text;
  codex_adapter::append_turn_input(text, prepared);
  return Json::parse(text);
}

// Every case yields the text item first, followed by one image, one skipped record, or neither of
// them. Neither means that the artifact was passed over in silence.
TEST(TurnInput, AttachesEmbedsSkipsOrPassesOver) {
  test_support::TempDir cwd;
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // any case runs. Three bytes make exactly four base64 characters, without padding.
  std::ofstream(cwd / "shot.png") << "PNG";  // "UE5H" in base64
  std::filesystem::create_directories(cwd / "a-folder");
  // The link's target is relative and resolves from the link's own folder, not from the working
  // folder of the test process.
  std::filesystem::create_symlink("shot.png", cwd / "linked.png");
  struct Case {
    const char* what;
    Json artifact;
    // No case sets both this and the next member. With both empty the artifact must leave no trace
    // at all.
    std::optional<Json> item;     // the image item, when attached
    std::optional<Json> skipped;  // the record, when skipped
  } cases[] = {
      {"web address: the app-server refuses it, so it is skipped, never fetched", {{"mimeType", "image/png"}, {"url", "https://example.com/a.png"}}, {},
       Json{{"id", nullptr}, {"label", "selected image artifact"}, {"mimeType", "image/png"}, {"path", nullptr}, {"url", "https://example.com/a.png"}}},
      {"web address with a path: embedded from the file", {{"kind", "image"}, {"url", "https://x/a.png"}, {"path", "shot.png"}},
       image("data:image/png;base64,UE5H"), {}},
      {"data address", {{"kind", "image"}, {"storage", {{"url", "data:image/gif;base64,R0lG"}}}}, image("data:image/gif;base64,R0lG"), {}},
      {"screenshot with a relative path, no media type", {{"kind", "screenshot"}, {"path", "shot.png"}}, image("data:image/png;base64,UE5H"), {}},
      {"a link to an image, followed", {{"kind", "image"}, {"path", "linked.png"}}, image("data:image/png;base64,UE5H"), {}},
      {"another image type", {{"mimeType", "image/webp"}, {"path", (cwd / "shot.png").string()}}, image("data:image/webp;base64,UE5H"), {}},
      {"kind image, mimeType not an image", {{"kind", "image"}, {"mimeType", "text/plain"}, {"mime_type", "image/gif"}, {"path", "shot.png"}},
       image("data:image/png;base64,UE5H"), {}},
      {"blank address: the next member counts", {{"mime_type", "image/png"}, {"url", "  "}, {"publicUrl", " data:image/png;base64,QQ== "}},
       image("data:image/png;base64,QQ=="), {}},
      {"only the first address counts", {{"kind", "image"}, {"storage", {{"url", "file:///a.png"}}}, {"url", "data:image/png;base64,QQ=="}, {"id", "a1"}}, {},
       Json{{"id", "a1"}, {"label", "a1"}, {"mimeType", nullptr}, {"path", nullptr}, {"url", "file:///a.png"}}},
      {"a data: path is never read", {{"kind", "image"}, {"path", "data:image/png;base64,AAAA"}, {"title", "T"}}, {},
       Json{{"id", nullptr}, {"label", "T"}, {"mimeType", nullptr}, {"path", "data:image/png;base64,AAAA"}, {"url", nullptr}}},
      {"unreadable file", {{"mimeType", "image/png"}, {"path", "missing.png"}, {"filename", "m.png"}}, {},
       Json{{"id", nullptr}, {"label", "m.png"}, {"mimeType", "image/png"}, {"path", "missing.png"}, {"url", nullptr}}},
      {"a folder", {{"mimeType", "image/png"}, {"path", "a-folder"}}, {},
       Json{{"id", nullptr}, {"label", "selected image artifact"}, {"mimeType", "image/png"}, {"path", "a-folder"}, {"url", nullptr}}},
      {"media type differing in case is no image", {{"mimeType", "Image/PNG"}, {"url", "https://x/a.png"}}, {}, {}},
      {"not an image", {{"mimeType", "text/plain"}, {"path", "shot.png"}}, {}, {}},
      {"not an object", "https://x/a.png", {}, {}},
  };
  for (const auto& c : cases) {
    // One artifact per call keeps the cases independent of each other, although they share the
    // folder.
    auto prepared = codex_adapter::prepare_turn_input("look", {c.artifact}, cwd.path());
    // This runs before the skipped records are looked at, so a record added while the items are
    // written would be counted too.
    const Json items = input_items(prepared);
    ASSERT_FALSE(items.empty()) << c.what;
    EXPECT_EQ(items[0], (Json{{"text", "look"}, {"type", "text"}})) << c.what;
    EXPECT_EQ(items.size(), c.item ? 2u : 1u) << c.what;
    // A failed EXPECT above does not stop the loop, so the size is tested again before indexing. A
    // wrong count in one case then leaves the remaining cases to run.
    if (c.item && items.size() == 2) {
      EXPECT_EQ(items[1], *c.item) << c.what;
    }
    // The count separates a skipped artifact from one passed over: both leave just the text item
    // in the input.
    EXPECT_EQ(prepared.skipped.size(), c.skipped ? 1u : 0u) << c.what;
    if (c.skipped && prepared.skipped.size() == 1) {
      EXPECT_EQ(prepared.skipped[0], *c.skipped) << c.what;
    }
  }
}

TEST(TurnInput, RefusesAnImageFileOverTheAttachmentBoundUnread) {
  test_support::TempDir cwd;
  // Sparse: the bound plus one byte, with no data to read.
  std::ofstream(cwd / "huge.png").close();
  // 50 * 1024 * 1024 is 52428800, so this size, 52428801, is the smallest one over the bound.
  std::filesystem::resize_file(cwd / "huge.png", codex_adapter::kMaxImageAttachmentBytes + 1);
  auto prepared = codex_adapter::prepare_turn_input("look", {Json{{"kind", "image"}, {"path", "huge.png"}, {"id", "h"}}},
                                                    cwd.path());
  // The refusal belongs to preparation: the input has not been written at this point, and the file
  // is already missing from the images.
  EXPECT_TRUE(prepared.images.empty());
  ASSERT_EQ(prepared.skipped.size(), 1u);
  // The number is spelled out instead of being built from the constant, so a change of the bound
  // has to be made here as well.
  const std::string refusal =
      "The image attachment huge.png is larger than the attachment bound of 52428800 bytes (50 MiB); it was not read.";
  // The artifact has neither title nor filename, so its id also serves as the label. A refusal
  // adds the error member, which the record of a merely missing file in the table above lacks.
  EXPECT_EQ(prepared.skipped[0], (Json{{"id", "h"}, {"label", "h"}, {"mimeType", nullptr}, {"path", "huge.png"},
                                       {"url", nullptr}, {"error", refusal}}));
  // The report is the counting sentence, then the refusal on a line of its own, with no newline at
  // the end.
  EXPECT_EQ(codex_adapter::skipped_images_report(prepared.skipped),
            "1 selected image artifact could not be attached as model input.\n" + refusal);
}

// A pipe (which would hold a plain open until a writer came), a link to a device, a socket, a
// link to the kernel's own files, and a link through the kernel's process links into a file the
// application holds open (as its output or database), its working folder or its root, are refused
// unread, each with its own report.
TEST(TurnInput, RefusesAnImageThatIsNoRegularFileWithoutWaiting) {
  test_support::TempDir cwd;
  // The owner may read and write the pipe, so a refusal cannot come from its permissions.
  ASSERT_EQ(::mkfifo((cwd / "pipe.png").c_str(), 0600), 0);
  // Reading this device never reaches an end, so waiting for end of file would not return.
  std::filesystem::create_symlink("/dev/zero", cwd / "zero.png");
  // The listener is a named local so that it lives until the test ends, past the checks in the
  // loop.
  const test_support::UnixListener socket(cwd / "socket.png");
  // The kernel presents this entry as a regular file of size zero, so a test of the file type
  // alone would let it through.
  std::filesystem::create_symlink("/proc/self/environ", cwd / "environ.png");
  // The three links below all lead to this ordinary, readable file. Since a plain link to an image
  // is followed, their refusal must come from the way through the process links, not from the
  // target.
  std::ofstream(cwd / "held.png") << "PNG";
  // The descriptor has to stay open, as its entry under /proc/self/fd exists only that long.
  // Close-on-exec does not affect a child that is merely forked.
  const common::UniqueFd held(::open((cwd / "held.png").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(held.get()), cwd / "fd.png");
  // The two parts are joined without a slash, which relies on the temporary folder's path being
  // absolute.
  std::filesystem::create_symlink("/proc/self/root" + (cwd / "held.png").string(), cwd / "root.png");
  // This link names the test process by number instead of self, so seen from the child it leads
  // through another process. The rest of the path is relative to the current folder, because that
  // is where the cwd link points.
  std::filesystem::create_symlink("/proc/" + std::to_string(::getpid()) + "/cwd/" +
                                      std::filesystem::relative(cwd / "held.png").string(),
                                  cwd / "cwd.png");
  for (const std::string name :
       {"pipe.png", "zero.png", "socket.png", "environ.png", "fd.png", "root.png", "cwd.png"}) {
    const std::string refusal = "The image attachment " + name + " is not a regular file; it was not read.";
    // A blocked open would hang only the child, and the time limit turns that into an empty
    // result. The child's verdict travels as its exit status, since a failed expectation there
    // would not reach this process.
    const auto refused = test_support::exit_status_in_child(
        [&] {
          auto prepared = codex_adapter::prepare_turn_input("look", {Json{{"kind", "image"}, {"path", name}}}, cwd.path());
          // A record without an error member gives the empty string here, which differs from the
          // refusal and so counts as a failure.
          return prepared.images.empty() && prepared.skipped.size() == 1 &&
                         prepared.skipped[0].value("error", "") == refusal
                     ? 0
                     : 1;
        },
        std::chrono::seconds(60));
    // An empty result means the child did not finish in time, while a nonzero status means it
    // finished with another outcome. The assertion also guards the dereference below.
    ASSERT_TRUE(refused) << name << ": the read did not return";
    EXPECT_EQ(*refused, 0) << name;
  }
}

// The four artifacts alternate between one that cannot be attached and a data address. The skipped
// ones must leave no gap and must not reorder the others.
TEST(TurnInput, KeepsTheArtifactsOrderAndCountsTheSkipped) {
  test_support::TempDir cwd;
  auto prepared = codex_adapter::prepare_turn_input(
      "", {Json{{"kind", "image"}}, Json{{"kind", "image"}, {"url", "data:image/png;base64,MQ=="}}, Json{{"kind", "image"}, {"path", "none"}},
           Json{{"kind", "image"}, {"url", "data:image/png;base64,Mg=="}}},
      cwd.path());
  const Json items = input_items(prepared);
  // Two images and the text item, which is present even when the text is empty.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "");
  EXPECT_EQ(items[1]["url"], "data:image/png;base64,MQ==");
  EXPECT_EQ(items[2]["url"], "data:image/png;base64,Mg==");
  // One artifact names neither an address nor a path, the other names a file that does not exist;
  // both are recorded.
  EXPECT_EQ(prepared.skipped.size(), 2u);
  EXPECT_EQ(codex_adapter::skipped_images_text(1), "1 selected image artifact could not be attached as model input.");
  EXPECT_EQ(codex_adapter::skipped_images_text(3), "3 selected image artifacts could not be attached as model input.");
  // Without artifacts the input is still an array, holding the text item alone.
  auto no_images = codex_adapter::prepare_turn_input("p", {}, cwd.path());
  EXPECT_EQ(input_items(no_images), Json::array({Json{{"text", "p"}, {"type", "text"}}}));
}

// The line is the whole message's compact JSON, each image encoded in place: files of every
// length modulo three, across the reader's chunks, an empty one, a media type that JSON must escape,
// beside a carried address; reserved once at its exact length.
TEST(TurnStartLine, IsTheMessagesCompactJsonWithEveryImageEncodedInPlace) {
  test_support::TempDir cwd;
  std::vector<Json> artifacts;
  // Quotes, a newline and a non-ASCII character make the text's own escaping part of the
  // comparison.
  Json expected_items = Json::array({Json{{"text", "look \"here\"\n\u00e9"}, {"type", "text"}}});
  // One byte ends in two padding characters, two bytes in one, three in none. 3 * 65536 is 196608
  // bytes and encodes without padding; one more byte leaves a remainder of one after that long
  // run.
  for (size_t size : {0u, 1u, 2u, 3u, 3u * 65536u, 3u * 65536u + 1u, 500'001u}) {
    std::string bytes(size, '\0');
    // Without the i / 4099 term the bytes would repeat every 256, and swapped or repeated blocks
    // of such a length would go unnoticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    const std::string name = "f" + std::to_string(size) + ".png";
    std::ofstream(cwd / name, std::ios::binary) << bytes;
    // The odd media type still starts with image/, so the file is attached, but its quote must be
    // escaped inside the address.
    const std::string mime = size == 3 ? "image/x\"y\u00e9" : "image/png";
    artifacts.push_back(Json{{"mimeType", mime}, {"path", name}});
    // The expected address comes from encoding the whole content at once, which gives an
    // independent result to hold the piecewise encoding against.
    expected_items.push_back(image("data:" + mime + ";base64," + common::base64::encode(bytes)));
  }
  artifacts.push_back(Json{{"kind", "image"}, {"url", "data:image/gif;base64,R0lG"}});
  expected_items.push_back(image("data:image/gif;base64,R0lG"));

  auto prepared = codex_adapter::prepare_turn_input("look \"here\"\n\u00e9", artifacts, cwd.path());
  const Json params = {{"threadId", "T"}, {"model", "m"}, {"cwd", cwd.path().string()}, {"sandboxPolicy", {{"type", "x"}}}};
  auto built = codex_adapter::turn_start_line("the-id", params, prepared);
  Json expected = {{"id", "the-id"}, {"method", "turn/start"}, {"params", params}};
  // The parameters passed in have no input member; building the line has to add it among them.
  expected["params"]["input"] = expected_items;
  // Text is compared, not parsed JSON, so member order, escapes, spacing and the single closing
  // newline all count.
  EXPECT_EQ(built.line, common::to_compact(expected) + "\n");
  // Seven files and one carried address make eight images.
  EXPECT_EQ(built.image_count, artifacts.size());
  EXPECT_TRUE(prepared.skipped.empty());
  // A string that outgrows its reservation normally reallocates with room to spare, so equal
  // capacity and size show that the computed length was exact.
  EXPECT_EQ(built.line.capacity(), built.line.size()) << "the line grew past the length reserved for it";
}

// An image file that changed after it was checked is left out of the line and reported, never cut:
// one grown past the bound with its refusal, one grown within it or shrunk with theirs, one that is
// gone as a file that cannot be read. The line never holds more of a file than its checked size, so
// it keeps the length reserved for it.
TEST(TurnStartLine, AnImageFileThatChangedSinceItWasCheckedIsLeftOutAndReported) {
  test_support::TempDir cwd;
  for (const char* name : {"over.png", "grew.png", "shrank.png", "gone.png", "kept.png"}) std::ofstream(cwd / name) << "PNG";
  std::vector<Json> artifacts;
  for (const char* name : {"over.png", "grew.png", "shrank.png"}) artifacts.push_back(Json{{"kind", "image"}, {"path", name}});
  artifacts.push_back(Json{{"kind", "image"}, {"path", "gone.png"}, {"id", "g"}});
  artifacts.push_back(Json{{"kind", "image"}, {"path", "kept.png"}});
  auto prepared = codex_adapter::prepare_turn_input("look", artifacts, cwd.path());
  // All five files must pass the first check. Otherwise the records below could stem from
  // preparation and not from the changes that follow.
  ASSERT_EQ(prepared.images.size(), 5u);
  std::filesystem::resize_file(cwd / "over.png", codex_adapter::kMaxImageAttachmentBytes + 1);
  // 3 + 1048576 bytes is far below the bound, so the changed size is the sole ground for leaving
  // this file out.
  std::ofstream(cwd / "grew.png", std::ios::app) << std::string(1 << 20, 'x');
  std::filesystem::resize_file(cwd / "shrank.png", 1);
  std::filesystem::remove(cwd / "gone.png");

  // The files are read here, and those left out are added to the skipped list of the same prepared
  // object.
  auto built = codex_adapter::turn_start_line("i", Json{{"threadId", "T"}}, prepared);
  const Json expected = {{"id", "i"},
                         {"method", "turn/start"},
                         {"params",
                          {{"threadId", "T"},
                           {"input", Json::array({Json{{"text", "look"}, {"type", "text"}}, image("data:image/png;base64,UE5H")})}}}};
  EXPECT_EQ(built.line, common::to_compact(expected) + "\n");
  // The grown file alone would need about 1.4 million base64 characters, so a small capacity shows
  // that its new content did not enter the line.
  EXPECT_LT(built.line.capacity(), 4096u) << "the line grew past the length reserved for it";
  // The count covers the images written into the line, not the five that were prepared.
  EXPECT_EQ(built.image_count, 1u);
  auto record = [](const char* path) {
    return Json{{"id", nullptr}, {"label", "selected image artifact"}, {"mimeType", nullptr}, {"path", path}, {"url", nullptr}};
  };
  auto refused = [&](const char* path, const std::string& error) {
    Json with_error = record(path);
    with_error["error"] = error;
    return with_error;
  };
  // The records follow the order of the artifacts. The vanished file has no error member, like a
  // file that was missing from the start.
  const std::vector<Json> skipped = {
      refused("over.png", "The image attachment over.png is larger than the attachment bound of 52428800 bytes (50 MiB); it was not read."),
      refused("grew.png", "The image attachment grew.png changed size after it was checked; it was not attached."),
      refused("shrank.png", "The image attachment shrank.png changed size after it was checked; it was not attached."),
      Json{{"id", "g"}, {"label", "g"}, {"mimeType", nullptr}, {"path", "gone.png"}, {"url", nullptr}},
  };
  EXPECT_EQ(prepared.skipped, skipped);
}

}  // namespace
