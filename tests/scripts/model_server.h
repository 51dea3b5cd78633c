// Loopback stand-ins for model providers (Boost.Beast): a test answers each request with a function of
// its own, and the server keeps every request it saw with its header fields. Helpers write the streamed replies of the
// Messages API and of an OpenAI-compatible chat completions endpoint.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace model_server {

using json = nlohmann::json;

// Serves scripted HTTP replies on a loopback port and records what was asked. For each connection
// serve reads a request, turns it into a Request, stores it under the mutex, passes it to the
// test's handler and writes the Reply back, until the connection ends. The free functions build
// replies for a handler to return: event streams or JSON errors. A test uses base_url() to point
// its client here and requests() to see what arrived.
struct Request {
  std::string method;
  std::string path;  // with the query
  std::string authorization;
  std::string api_key;  // x-api-key
  json body;            // null when the body is not JSON
  std::string raw_body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

using Handler = std::function<Reply(const Request&)>;

class ModelServer {
 public:
  explicit ModelServer(Handler handler) : handler_(std::move(handler)) {}
  // Stops the listener while every member is still alive, since serve uses the handler, the mutex
  // and the request list.
  ~ModelServer() { listener_.stop(); }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    // Kept across rounds: a read may take in bytes of the next request on the same connection, and
    // they wait here for it.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      Request r{std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::authorization]),
                std::string(req["x-api-key"]), json::parse(req.body(), nullptr, false), req.body(), {}};
      // The non-throwing parse gives a discarded value for an empty or malformed body; it becomes
      // null here, and raw_body still has the text.
      if (r.body.is_discarded()) r.body = nullptr;
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A field sent twice keeps its last value, since the lowered name is the map key.
        r.headers[name] = std::string(field.value());
      }
      {
        // Recorded before the handler runs, so requests() includes a request whose reply is still
        // being made. The lock ends with this block, which lets the handler take its time or call
        // requests() itself without a deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      Reply reply = handler_(r);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive() || listener_.stopping()) break;
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  // Last: it stops (joining the connections) before the members above go.
  test_support::LoopbackListener listener_{[this](boost::asio::ip::tcp::socket& socket) { serve(socket); }};
};

// ------------------------------------------------------------------------------------- Messages API

// A streamed Messages API reply of one content block: text, or a tool call with its input.
inline Reply messages_stream(const json& block, const std::string& stop_reason, int n = 0) {
  std::vector<json> events;
  events.push_back({{"type", "message_start"},
                    {"message",
                     {{"id", "msg_" + std::to_string(n)}, {"type", "message"}, {"role", "assistant"}, {"model", "mock"},
                      {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}});
  // Any type but "text" is taken as a tool call and must bring id, name and input: indexing a
  // const json with a missing key is undefined.
  if (block["type"] == "text") {
    events.push_back({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    events.push_back({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", block["text"]}}}});
  } else {
    events.push_back({{"type", "content_block_start"},
                      {"index", 0},
                      {"content_block", {{"type", "tool_use"}, {"id", block["id"]}, {"name", block["name"]}, {"input", json::object()}}}});
    // The block opens with an empty input, and the real one follows as JSON text inside a string:
    // {"command":"ls"} travels as "{\"command\":\"ls\"}", whole in one delta.
    events.push_back({{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}}}});
  }
  events.push_back({{"type", "content_block_stop"}, {"index", 0}});
  events.push_back({{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", 5}}}});
  events.push_back({{"type", "message_stop"}});
  std::string sse;
  // dump() escapes line breaks inside strings, so each event fits on one data line and the blank
  // line ends it.
  for (const auto& e : events) sse += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return {200, "text/event-stream", sse};
}

inline Reply messages_text(const std::string& text, int n = 0) { return messages_stream({{"type", "text"}, {"text", text}}, "end_turn", n); }

inline Reply messages_error(unsigned status, const std::string& type, const std::string& message) {
  return {status, "application/json", json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump()};
}

// The text of a Messages API request: system prompt and messages, as one string to search.
inline std::string request_text(const Request& r) { return r.raw_body; }

// --------------------------------------------------------------------------- chat completions (OpenAI)

inline Reply chat_stream(const std::vector<json>& deltas, const std::string& finish) {
  auto chunk = [](const json& delta, const json& finish_reason) {
    return json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "mock-model"},
                {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  };
  std::string sse;
  for (const auto& d : deltas) sse += "data: " + chunk(d, nullptr).dump() + "\n\n";
  sse += "data: " + chunk(json::object(), finish).dump() + "\n\n";
  // Token usage comes in a chunk of its own with no choices, after the finish reason and before
  // the [DONE] mark.
  json usage{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "mock-model"}, {"choices", json::array()},
             {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}};
  sse += "data: " + usage.dump() + "\n\ndata: [DONE]\n\n";
  return {200, "text/event-stream", sse};
}

inline Reply chat_text(const std::string& text) {
  // One delta makes four data lines: the text, the empty delta with "stop", the usage and [DONE].
  return chat_stream({{{"role", "assistant"}, {"content", text}}}, "stop");
}

// The arguments go out as a string of JSON text, not as an object. The call id is fixed, so two
// calls in one conversation would share it.
inline Reply chat_tool_call(const std::string& name, const json& arguments) {
  return chat_stream({{{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls", json::array({{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                                                    {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}}},
                     "tool_calls");
}

// The error type is the same for every status, so a client can tell a 401 from a 400 only by the
// status or the message.
inline Reply chat_error(unsigned status, const std::string& message) {
  return {status, "application/json", json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump()};
}

}  // namespace model_server
