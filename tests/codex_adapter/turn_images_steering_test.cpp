// Generated images and steering through the built adapter and the scripted fake app-server: what
// the real one will not produce on demand (image payloads of every form, an attachment at its size
// bound, an app-server that dies or stops reading while the turn is being steered).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "codex_adapter/adapter_run.h"
#include "codex_adapter/fake_app_server.h"
#include "codex_adapter/turn_input.h"
#include "common/base64.h"
#include "common/json.h"
#include "scripts/script_harness.h"
#include "support/eventually.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using fake_codex::reply;
using fake_codex::send;

using fake_codex::notification;

Json script_with_turn(const Json& turn_actions) {
  return Json{{"account/read", {{reply({{"account", {{"type", "apiKey"}}}})}}},
              {"thread/start", {{reply({{"thread", {{"id", "T"}}}})}}},
              {"turn/start", Json::array({turn_actions})}};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The turn/start lines the fake app-server read.
std::vector<std::string> turn_start_lines(const fake_codex::Session& session) {
  std::vector<std::string> lines;
  for (std::string& line : session.log_lines())
    if (line.find("\"method\":\"turn/start\"") != std::string::npos) lines.push_back(std::move(line));
  return lines;
}

// Where process pid stands in the file at path, read from the kernel's table of its open files;
// none while it does not hold the file open.
std::optional<uint64_t> read_offset(pid_t pid, const fs::path& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  const fs::path file = fs::canonical(path, error);
  for (fs::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    if (fs::read_symlink(it->path(), link_error) != file) continue;
    std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("pos:")) return std::stoull(line.substr(4));
  }
  return std::nullopt;
}

TEST(TurnImages, GeneratedImagesBecomeArtifacts) {
  test_support::TempDir artifacts;
  const std::string png = "\x89PNG fake bytes";
  const std::string jpeg = "\xFF\xD8\xFF jpeg";
  const Json with_id = {{"type", "imageGeneration"},
                        {"id", "ig/1:x"},
                        {"b64_json", "%%%not base64"},
                        {"result", {{"B64_JSON", common::base64::encode(png)}}},
                        {"links", {{{"url", "https://img.example/a.png"}}, {{"image_url", "https://img.example/a.png"}}}},
                        {"other", {{"url", "ftp://img.example/b.png"}, {"result", common::base64::encode(png)}}}};
  const Json without_id = {{"type", "image_generation_call"}, {"url", "data:image/jpeg;base64," + common::base64::encode(jpeg)}};
  fake_codex::Session session(script_with_turn(Json::array({
      reply({{"turn", {{"id", "U"}}}}),
      notification("item/completed", {{"item", with_id}}),
      notification("item/completed", {{"item", without_id}}),
      notification("turn/completed", {{"turn", {{"id", "U"}, {"status", "completed"}}}}),
  })));
  auto ran = test_support::run_command({QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(),
                                        "--node-id", "N", "draw"},
                                       "", {{"QUILLBAY_ARTIFACTS_DIR", " " + artifacts.path().string() + " "}});
  std::vector<std::string> text_lines;
  for (size_t start = 0, nl; (nl = ran.out.find('\n', start)) != std::string::npos; start = nl + 1)
    text_lines.push_back(ran.out.substr(start, nl - start));
  AdapterRun run = AdapterRun::of(ran.exit_code, text_lines, ran.err);
  ASSERT_EQ(run.exit_code, 0) << run.dump();

  auto registered = run.all("artifact_registered");
  ASSERT_EQ(registered.size(), 3u) << run.dump();
  // Index 0 (the bad payload sorts first) is skipped: no artifact of the item is primary.
  const Json stored = registered[0]["artifact"];
  const fs::path stored_path = artifacts / "ig_1_x_image_1.png";
  EXPECT_EQ(stored["id"], "ig/1:x:image:1");
  EXPECT_EQ(stored["title"], "Generated image variant");
  EXPECT_EQ(stored["isPrimary"], false);
  EXPECT_EQ(stored["storage"], (Json{{"backend", "local"}, {"path", stored_path.string()}}));
  EXPECT_EQ(stored["sizeBytes"], png.size());
  EXPECT_EQ(file_text(stored_path), png);
  EXPECT_EQ(stored["node"], "N");
  EXPECT_EQ(stored["role"], "output");
  EXPECT_EQ(stored["kind"], "image");
  EXPECT_EQ(stored["source"], "provider_image_generation");
  EXPECT_TRUE(stored["createdAt"].get<std::string>().ends_with("+00:00")) << stored["createdAt"];

  const Json link = registered[1]["artifact"];
  EXPECT_EQ(link["id"], "ig/1:x:image:2");
  EXPECT_EQ(link["storage"], (Json{{"backend", "remote"}, {"url", "https://img.example/a.png"}}));
  EXPECT_EQ(link["sizeBytes"], nullptr);
  EXPECT_EQ(link["mimeType"], "image/png");

  const Json jpeg_artifact = registered[2]["artifact"];
  EXPECT_EQ(jpeg_artifact["id"], "provider-image:0");
  EXPECT_EQ(jpeg_artifact["isPrimary"], true);
  EXPECT_EQ(jpeg_artifact["title"], "Generated image");
  EXPECT_EQ(jpeg_artifact["mimeType"], "image/png") << "always, whatever the image is";
  EXPECT_EQ(file_text(artifacts / "provider-image_0.jpg"), jpeg);

  // The image item's tool event follows its artifacts; the other form has no tool event.
  EXPECT_EQ(run.find("tool_result"), run.find("artifact_registered") + 2);
  EXPECT_EQ(run.all("tool_result").size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(artifacts.path()), fs::directory_iterator()), 2);
}

// The largest attachment the bound allows makes a turn/start line of about 67 MiB, far past what may
// wait for the app-server's pipe: the line waits for the pipe and arrives whole.
TEST(TurnImages, AnImageAtTheAttachmentBoundReachesTheAppServerWhole) {
  test_support::TempDir cwd;
  std::string image(codex_adapter::kMaxImageAttachmentBytes, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  std::ofstream(cwd / "big.png", std::ios::binary) << image;
  fake_codex::Session session(script_with_turn(Json::array({
      reply({{"turn", {{"id", "U"}}}}),
      notification("turn/completed", {{"turn", {{"id", "U"}, {"status", "completed"}}}}),
  })));
  const Json artifacts = Json::array({{{"kind", "image"}, {"path", (cwd / "big.png").string()}}});
  auto ran = test_support::run_command({QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin",
                                        fake_codex::program(), "--input-artifacts-json", common::to_compact(artifacts), "look"});
  ASSERT_EQ(ran.exit_code, 0) << ran.err << ran.out.substr(0, 2000);
  EXPECT_EQ(ran.out.find("stdin buffer is full"), std::string::npos);

  const std::string url = "\"url\":\"data:image/png;base64," + common::base64::encode(image) + "\"";
  image.clear();
  const auto turn_starts = turn_start_lines(session);
  ASSERT_EQ(turn_starts.size(), 1u);
  EXPECT_NE(turn_starts[0].find(url), std::string::npos) << "the image arrived cut or changed (" << turn_starts[0].size() << " bytes)";
}

// Image files that change between the adapter's check and its read are left out and reported,
// whatever they changed to, and the turn goes on with the others: the files change while the
// adapter reads the large image listed before them, when it has checked every image and read none
// of those after it. Should the change come too late (the adapter has read them by then), each
// reaches the app-server as it was checked.
TEST(TurnImages, AnImageThatChangesBetweenItsCheckAndItsReadIsLeftOutAndReported) {
  test_support::TempDir cwd;
  const fs::path large = cwd / "large.png", grows = cwd / "grows.png", shrinks = cwd / "shrinks.png",
                 kept = cwd / "kept.png";
  std::string image(size_t{24} << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  std::ofstream(large, std::ios::binary) << image;
  for (const fs::path& small : {grows, shrinks, kept}) std::ofstream(small) << "PNG";
  fake_codex::Session session(script_with_turn(Json::array({
      reply({{"turn", {{"id", "U"}}}}),
      notification("turn/completed", {{"turn", {{"id", "U"}, {"status", "completed"}}}}),
  })));
  Json artifacts = Json::array();
  for (const fs::path& file : {large, grows, shrinks, kept}) artifacts.push_back(Json{{"kind", "image"}, {"path", file.string()}});
  script_harness::ScriptChild child({QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(),
                                     "--input-artifacts-json", common::to_compact(artifacts), "look"},
                                    {}, cwd.path());
  child.close_stdin();

  // The check opens each file without reading it; the read of the large one moves its offset.
  const fs::path fake_log = std::getenv("FAKE_LOG");
  auto offset_in_large = [&] { return read_offset(child.pid(), large); };
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code error;
    const uintmax_t logged = fs::file_size(fake_log, error);
    return offset_in_large().value_or(0) > 0 || (!error && logged > image.size());
  }));
  bool changed = false, changed_before_read = false;
  if (offset_in_large().value_or(0) > 0) {
    std::ofstream(grows, std::ios::app) << std::string(1 << 20, 'x');
    fs::resize_file(shrinks, 1);
    changed = true;
    changed_before_read = offset_in_large().value_or(image.size()) < image.size();
  }
  ASSERT_EQ(child.wait(), 0) << child.stderr_text();
  AdapterRun run = AdapterRun::of(0, child.lines(), child.stderr_text());

  // The images left out, as the adapter reports them.
  std::vector<std::string> left_out;
  if (const Json skipped = run.first("trace:image_input_artifacts_skipped"); skipped.is_object())
    for (const Json& record : skipped["details"]["artifacts"]) left_out.push_back(record.value("path", ""));
  if (changed_before_read) {
    EXPECT_EQ(left_out, (std::vector<std::string>{grows.string(), shrinks.string()}));
  }
  if (!changed) {
    EXPECT_TRUE(left_out.empty());
  }

  Json input = Json::array({Json{{"text", "look"}, {"type", "text"}},
                            Json{{"detail", "auto"}, {"type", "image"}, {"url", "data:image/png;base64," + common::base64::encode(image)}}});
  image.clear();
  const Json small_image = {{"detail", "auto"}, {"type", "image"}, {"url", "data:image/png;base64,UE5H"}};
  std::string report = codex_adapter::skipped_images_text(left_out.size());
  for (const fs::path& changing : {grows, shrinks}) {
    if (std::find(left_out.begin(), left_out.end(), changing.string()) == left_out.end()) input.push_back(small_image);
    else report += "\nThe image attachment " + changing.string() + " changed size after it was checked; it was not attached.";
  }
  input.push_back(small_image);

  EXPECT_EQ(run.first("trace:turn_input_prepared")["details"],
            (Json{{"image_input_count", input.size() - 1}, {"skipped_image_input_count", left_out.size()}}))
      << run.dump().substr(0, 4000);
  const auto reports = run.all("tool_result");
  if (!left_out.empty()) {
    ASSERT_EQ(reports.size(), 1u) << run.dump().substr(0, 4000);
    EXPECT_EQ(reports[0]["toolOutput"], report);
  } else {
    EXPECT_TRUE(reports.empty()) << run.dump().substr(0, 4000);
  }
  const auto turn_starts = turn_start_lines(session);
  ASSERT_EQ(turn_starts.size(), 1u);
  EXPECT_NE(turn_starts[0].find("\"input\":" + common::to_compact(input)), std::string::npos)
      << "the input is not what was checked (" << turn_starts[0].size() << " bytes)";
}

// The steering channel ends with the turn: once its turn has completed the adapter exits, its
// channel's thread joined, although its standard input stays open and ends no read.
TEST(TurnSteering, TheAdapterExitsAfterItsTurnWhileItsInputStaysOpen) {
  fake_codex::Session session(script_with_turn(Json::array({
      reply({{"turn", {{"id", "U"}}}}),
      notification("turn/started", {{"turn", {{"id", "U"}}}}),
      notification("turn/completed", {{"turn", {{"id", "U"}, {"status", "completed"}}}}),
  })));
  script_harness::ScriptChild child({QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(), "go"},
                                    {}, fs::current_path());
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();  // its standard input never closed
}

TEST(TurnSteering, AWriteAfterTheAppServerDiedFailsAndTheChannelReadsOn) {
  // The app-server's leftover notes its death and sends the turn's end only once the test is done
  // steering, however long that takes.
  test_support::TempDir marks;
  fake_codex::Session session(script_with_turn(Json::array({
      reply({{"turn", {{"id", "U"}}}}),
      notification("turn/started", {{"turn", {{"id", "U"}}}}),
      Json{{"die_then", Json::array({Json{{"send", {{"method", "turn/completed"}, {"params", {{"turn", {{"status", "completed"}}}}}}}}})},
           {"dead_file", (marks / "dead").string()},
           {"after_file", (marks / "steered").string()}},
  })));
  script_harness::ScriptChild child({QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(), "go"},
                                    {}, fs::current_path());
  ASSERT_TRUE(child.wait_for("provider_meta"));  // the turn started
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(marks / "dead"); }));
  std::vector<Json> outcomes;
  for (int key = 1; key <= 3; ++key) {
    child.write_line(common::to_compact(Json{{"control_type", "steer"}, {"content", "more"}, {"idempotency_key", key}}));
    for (;;) {
      auto line = child.next_line();
      ASSERT_TRUE(line) << "no outcome for steer " << key;
      Json event = Json::parse(*line);
      if (event["type"] == "provider_steer_ack" || event["type"] == "provider_steer_failed") {
        outcomes.push_back(event);
        break;
      }
    }
  }
  std::ofstream(marks / "steered").close();
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes.back()["type"], "provider_steer_failed") << outcomes.back();
  EXPECT_EQ(outcomes.back()["idempotency_key"], 3);
  EXPECT_TRUE(outcomes.back()["error"].get<std::string>().starts_with("Could not write to Codex app-server: ")) << outcomes.back();
}

// The answer is what happened, with an app-server that reads nothing after the first steer until
// told: a long steer it has room for is acknowledged; one behind it that it does not take in time,
// and a 32 MiB one, longer than any pipe, which it took only a beginning of, fail; once it reads,
// the next steer goes. It has read exactly the steers acknowledged, and of the 32 MiB one a
// beginning that is no JSON.
TEST(TurnSteering, AFailedSteerNeverReachesTheAppServerAndTheNextGoesOnceItReads) {
  test_support::TempDir marks;
  const fs::path go = marks / "go";
  Json script = script_with_turn(Json::array({reply({{"turn", {{"id", "U"}}}}), notification("turn/started", {{"turn", {{"id", "U"}}}})}));
  script["turn/steer"] = Json::array({Json::array({reply(Json::object()), Json{{"await_file", go.string()}}}),
                                      Json::array({reply(Json::object())}),
                                      Json::array({reply(Json::object()),
                                                   notification("turn/completed", {{"turn", {{"status", "completed"}}}})})});
  fake_codex::Session session(script);
  script_harness::ScriptChild child({QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", fake_codex::program(), "go"},
                                    {}, fs::current_path());
  ASSERT_TRUE(child.wait_for("provider_meta"));  // the turn started
  // Each steer's outcome: "ack" or the error.
  auto steer = [&](int key, const std::string& content) -> std::string {
    child.write_line(common::to_compact(Json{{"control_type", "steer"}, {"content", content}, {"idempotency_key", key}}));
    while (auto line = child.next_line()) {
      Json event = Json::parse(*line);
      if (event["type"] == "provider_steer_ack" || event["type"] == "provider_steer_failed") {
        EXPECT_EQ(event["idempotency_key"], key);
        return event["type"] == "provider_steer_ack" ? "ack" : event.value("error", "?");
      }
    }
    return "no outcome";
  };
  const std::string acknowledged(40 << 10, 'b'), behind(40 << 10, 'c'), longest(32u << 20, 'd');
  // What the app-server read: the texts of its steers, and how many lines are not JSON.
  std::vector<std::string> steered;
  size_t not_json = 0;
  auto read_log = [&] {
    steered.clear();
    not_json = 0;
    for (const std::string& line : session.log_lines()) {
      auto message = common::parse_json(line);
      if (!message) ++not_json;
      else if (message->is_object() && message->value("method", "") == "turn/steer")
        steered.push_back((*message)["params"]["input"][0].value("text", "?"));
    }
  };
  std::vector<std::string> outcomes;
  outcomes.push_back(steer(1, "one"));
  // The next once the app-server has read the first and stopped reading, so its pipe is empty.
  ASSERT_TRUE(test_support::eventually([&] { return read_log(), !steered.empty(); }));
  outcomes.push_back(steer(2, acknowledged));
  outcomes.push_back(steer(3, behind));
  outcomes.push_back(steer(4, longest));
  std::ofstream(go).close();
  // The last once the app-server has read the cut one.
  ASSERT_TRUE(test_support::eventually([&] { return read_log(), not_json > 0; }));
  outcomes.push_back(steer(5, "five"));
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);

  const std::string timed_out = "Could not write to Codex app-server: Timed out writing to Codex app-server stdin";
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ack", "ack", timed_out, timed_out, "ack"}));
  read_log();
  EXPECT_TRUE(steered == (std::vector<std::string>{"one", acknowledged, "five"})) << steered.size() << " steers read";
  EXPECT_EQ(not_json, 1u);
}

}  // namespace
