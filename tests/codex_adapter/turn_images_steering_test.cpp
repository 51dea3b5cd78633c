// Generated images and steering through the built adapter and the scripted fake app-server: what
// the real one will not produce on demand (image payloads of every form, an attachment at its size
// bound, an app-server that dies or stops reading while the turn is being steered).
#include <gtest/gtest.h>

#include <fstream>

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
  size_t turn_starts = 0;
  for (const std::string& line : session.log_lines()) {
    if (line.find("\"method\":\"turn/start\"") == std::string::npos) continue;
    ++turn_starts;
    EXPECT_NE(line.find(url), std::string::npos) << "the image arrived cut or changed (" << line.size() << " bytes)";
  }
  EXPECT_EQ(turn_starts, 1u);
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
