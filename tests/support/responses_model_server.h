// A loopback stand-in for the Responses API (Boost.Beast), for driving a real Codex app-server
// offline. Each POST to ".../responses" answers the next entry of a scenario (the last entry
// repeats) as server-sent events; every request is kept, and appended to a log file when one is
// given, as {"i", "path", "headers", "body"} (header names in lower case).
//
// A scenario entry (a JSON object):
//   "delay_ms": 1500          wait before answering (a steer can arrive meanwhile)
//   "status": 400             answer with this status and {"error": {"message", "type"}} instead
//   "message": "text"         the error message of a non-200 status
//   "chunk": 8                stream assistant text as output_text deltas of about this many
//                             bytes (whole characters)
//   "items": [ ... ]          output items in order; shorthands:
//       {"say": "text"}                     an assistant message
//       {"exec": "cmd"}                     an exec_command function call
//       {"exec": "cmd", "escalate": "why"}  the same, asking to run outside the sandbox
//       any object with a "type"            sent as it is
// Point Codex at it with write_codex_config(); its env_key variable must be set in the child.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace test_support {

class ResponsesModelServer {
 public:
  explicit ResponsesModelServer(common::Json scenario, std::optional<std::filesystem::path> log_file = std::nullopt);
  // The scenario read from a JSON file.
  static std::unique_ptr<ResponsesModelServer> from_file(const std::filesystem::path& scenario_file,
                                                         std::optional<std::filesystem::path> log_file = std::nullopt);
  ~ResponsesModelServer();
  ResponsesModelServer(const ResponsesModelServer&) = delete;
  ResponsesModelServer& operator=(const ResponsesModelServer&) = delete;

  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  // The bodies of every request so far (null for a body that is not JSON), in arrival order.
  std::vector<common::Json> request_bodies() const;
  // The header fields of every request so far (names in lower case), in arrival order.
  std::vector<std::map<std::string, std::string>> request_headers() const;
  // Waits until at least n requests arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  // Writes config.toml in a Codex home: model, provider "mock" at this server, wire_api
  // "responses", env_key "MOCK_API_KEY".
  void write_codex_config(const std::filesystem::path& codex_home, const std::string& model = "mock-model") const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The text of every "input_text", "output_text" and "function_call_output" in a request body,
// and every image address, joined with newlines: what the model was shown.
std::string request_text(const common::Json& body);

}  // namespace test_support
