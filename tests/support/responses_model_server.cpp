/*
 * Plays a scripted model over loopback HTTP: each request is recorded, given the next number, and
 * answered from the scenario entry of that number. The entry's short item forms are expanded into
 * full response items and sent as a server-sent event stream, or the entry's status yields a JSON
 * error instead. Connection threads and the test share the recorded requests under one mutex, and
 * one condition variable signals both new requests and the stop that cuts delays short.
 */
#include "support/responses_model_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "common/utf8.h"
#include "support/loopback_listener.h"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using common::Json;

namespace {

// Turns the short forms "say" and "exec" into full items; an item that already has a type, or
// matches neither form, passes unchanged. Ids are built from the request and item numbers, so they
// differ within a run and repeat between runs: item 0 of request 2 gets msg_2_0 or call_2_0.
Json expand_item(size_t i, size_t k, const Json& item) {
  const std::string suffix = std::to_string(i) + "_" + std::to_string(k);
  if (item.contains("type")) return item;
  if (item.contains("say"))
    return Json{{"type", "message"},
                {"role", "assistant"},
                {"id", "msg_" + suffix},
                {"content", Json::array({Json{{"type", "output_text"}, {"text", item["say"]}}})}};
  if (item.contains("exec")) {
    Json args = {{"cmd", item["exec"]}, {"login", false}};
    // The value of "escalate" is the justification text itself, not a flag.
    if (item.contains("escalate")) {
      args["sandbox_permissions"] = "require_escalated";
      args["justification"] = item["escalate"];
    }
    return Json{{"type", "function_call"},
                {"id", "fc_" + suffix},
                {"call_id", "call_" + suffix},
                {"name", "exec_command"},
                {"arguments", common::to_compact(args)}};
  }
  return item;
}

// Builds the whole stream for request i: created, the items in order, then completed. With a
// positive "chunk", a message is first announced with empty content and its text sent in pieces,
// so "abcd" with chunk 2 gives "ab" and "cd"; the done event still carries the complete item.
std::string sse_events(size_t i, const Json& entry) {
  std::vector<Json> events;
  const std::string response_id = "resp_" + std::to_string(i);
  events.push_back(Json{{"type", "response.created"}, {"response", {{"id", response_id}}}});
  const size_t chunk = entry.value("chunk", 0);
  const Json items = entry.value("items", Json::array());
  for (size_t k = 0; k < items.size(); ++k) {
    Json item = expand_item(i, k, items[k]);
    if (chunk > 0 && item.value("type", "") == "message") {
      std::string text;
      for (const Json& part : item.value("content", Json::array())) text += part.value("text", "");
      Json added = item;
      added["content"] = Json::array();
      events.push_back(Json{{"type", "response.output_item.added"}, {"output_index", k}, {"item", added}});
      for (size_t at = 0; at < text.size();) {
        // Cut at character boundaries: a delta is always whole UTF-8.
        const size_t end = common::utf8::ceil_char_boundary(text, at + chunk);
        events.push_back(Json{{"type", "response.output_text.delta"},
                              {"item_id", item["id"]},
                              {"output_index", k},
                              {"content_index", 0},
                              {"delta", text.substr(at, end - at)}});
        at = end;
      }
    }
    events.push_back(Json{{"type", "response.output_item.done"}, {"output_index", k}, {"item", item}});
  }
  // Token usage is fixed, not counted from the texts; the total matches its parts, 3 + 5 = 8.
  events.push_back(Json{{"type", "response.completed"},
                        {"response",
                         {{"id", response_id},
                          {"usage",
                           {{"input_tokens", 3},
                            {"input_tokens_details", nullptr},
                            {"output_tokens", 5},
                            {"output_tokens_details", nullptr},
                            {"total_tokens", 8}}}}}});
  std::string out;
  // A blank line ends each event, and compact JSON keeps the data on a single line as the framing
  // needs.
  for (const Json& event : events)
    out += "event: " + event["type"].get<std::string>() + "\ndata: " + common::to_compact(event) + "\n\n";
  return out;
}

}  // namespace

// The mutex guards the recorded requests and the stopping flag. The scenario is read without it,
// so it must not change once requests arrive.
struct ResponsesModelServer::Impl {
  Json scenario;
  std::optional<std::filesystem::path> log_file;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Appended together with headers under one lock, so index i in both belongs to request i.
  std::vector<Json> bodies;
  std::vector<std::map<std::string, std::string>> headers;
  bool stopping = false;
  // Last: it stops (joining the connections) before the members above go.
  LoopbackListener listener{[this](tcp::socket& socket) { serve(socket); }};

  // The scenario entry of request i, after its delay (cut short when the server stops).
  Json entry_for(size_t i) {
    // The last entry repeats once the scenario runs out: with two entries, request 5 gets entry 1.
    // An empty or non-array scenario gives an empty entry, answered with a stream that has no
    // items.
    Json entry = scenario.is_array() && !scenario.empty() ? scenario[std::min(i, scenario.size() - 1)] : Json::object();
    if (auto delay = entry.value("delay_ms", 0); delay > 0) {
      std::unique_lock lock(mutex);
      // Each arriving request also notifies this variable; the predicate keeps such wake-ups from
      // ending the delay early.
      changed.wait_for(lock, std::chrono::milliseconds(delay), [&] { return stopping; });
    }
    return entry;
  }

  void serve(tcp::socket& socket) {
    beast::error_code ec;
    // Kept outside the loop because a read may already take in bytes of the next request on the
    // same connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB, well above the parser's default limit for requests, which a long conversation
      // with inline images could exceed.
      parser.body_limit(256u << 20);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      auto req = parser.release();
      const std::string path(req.target());
      auto parsed = common::parse_json(req.body());
      std::map<std::string, std::string> fields;
      for (const auto& field : req) {
        std::string name(field.name_string());
        // Lower-cased so that tests can look names up in one spelling; the unsigned char cast is
        // needed because tolower is undefined for negative values. A repeated field keeps its last
        // value.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields[name] = std::string(field.value());
      }
      size_t i;
      {
        // Numbering, recording and logging share one lock, so log lines stay whole and in number
        // order. Requests later answered 404 are numbered too and use up a scenario entry: after a
        // GET as request 0, the first POST gets entry 1.
        std::lock_guard lock(mutex);
        i = bodies.size();
        // A body that is not valid JSON is recorded as null, which keeps the numbering intact.
        bodies.push_back(parsed ? *parsed : Json(nullptr));
        headers.push_back(fields);
        if (log_file)
          std::ofstream(*log_file, std::ios::app)
              << common::to_compact(Json{{"i", i}, {"path", path}, {"headers", fields}, {"body", bodies.back()}}) << "\n";
        changed.notify_all();
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      // The target includes any query string, so "/v1/responses?x=1" is answered 404.
      if (req.method() != http::verb::post || !path.ends_with("/responses")) {
        res.result(http::status::not_found);
      } else {
        Json entry = entry_for(i);
        // The wait may have ended because of the stop, so the connection is dropped without a
        // reply.
        if (listener.stopping()) break;
        const unsigned status = entry.value("status", 200);
        if (status != 200) {
          res.result(static_cast<http::status>(status));
          res.set(http::field::content_type, "application/json");
          res.body() = common::to_compact(Json{
              {"error", {{"message", entry.value("message", "mock failure")}, {"type", "invalid_request_error"}}}});
        } else {
          res.result(http::status::ok);
          res.set(http::field::content_type, "text/event-stream");
          res.body() = sse_events(i, entry);
        }
      }
      // Sets the content length from the finished body, so the events go out as one sized response
      // and are not spaced in time.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

ResponsesModelServer::ResponsesModelServer(Json scenario, std::optional<std::filesystem::path> log_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->scenario = std::move(scenario);
  impl_->log_file = std::move(log_file);
}

// A scenario file that is missing or does not parse becomes an empty array, so no error is raised
// and requests get streams without items.
std::unique_ptr<ResponsesModelServer> ResponsesModelServer::from_file(const std::filesystem::path& scenario_file,
                                                                      std::optional<std::filesystem::path> log_file) {
  std::ifstream in(scenario_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = common::parse_json(text);
  return std::make_unique<ResponsesModelServer>(parsed ? *parsed : Json::array(), std::move(log_file));
}

// The flag must be raised before the listener stops: stop() joins the connection threads, and one
// waiting out a delay would otherwise hold it up for the rest of that delay.
ResponsesModelServer::~ResponsesModelServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->listener.stop();
}

std::string ResponsesModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener.port()) + "/v1"; }

std::vector<std::map<std::string, std::string>> ResponsesModelServer::request_headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->headers;
}

std::vector<Json> ResponsesModelServer::request_bodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bodies;
}

// Counts from the server's start, not from this call, and a request counts once recorded, before
// its reply is sent. False on time-out.
bool ResponsesModelServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->bodies.size() >= n; });
}

// Replaces an existing config.toml entirely.
void ResponsesModelServer::write_codex_config(const std::filesystem::path& codex_home, const std::string& model) const {
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml") << "model = \"" << model << "\"\n"
                                            << "model_provider = \"mock\"\n"
                                            << "[model_providers.mock]\n"
                                            << "name = \"mock\"\n"
                                            << "base_url = \"" << base_url() << "\"\n"
                                            << "wire_api = \"responses\"\n"
                                            << "env_key = \"MOCK_API_KEY\"\n";
}

// Gathers the texts, string tool outputs and image URLs under "input", one per line, depth first.
// Other parts of the body, such as instructions, are left out, and so is an input that is a bare
// string.
std::string request_text(const Json& body) {
  std::string out;
  auto walk = [&](auto&& self, const Json& value) -> void {
    if (value.is_array()) {
      for (const Json& element : value) self(self, element);
    } else if (value.is_object()) {
      const std::string type = value.value("type", "");
      if ((type == "input_text" || type == "output_text") && value.contains("text") && value["text"].is_string())
        out += value["text"].get<std::string>() + "\n";
      if (type == "function_call_output" && value.contains("output") && value["output"].is_string())
        out += value["output"].get<std::string>() + "\n";
      if (type == "input_image" && value.contains("image_url") && value["image_url"].is_string())
        out += value["image_url"].get<std::string>() + "\n";
      // Descends even into objects just matched, so a tool output given as an array still yields
      // its text parts.
      for (auto it = value.begin(); it != value.end(); ++it) self(self, it.value());
    }
  };
  if (body.is_object() && body.contains("input")) walk(walk, body["input"]);
  return out;
}

}  // namespace test_support
