// The scripted fake Codex program (fake_app_server.py beside this file) for the adapter's tests:
// its script and log go through the environment the adapter hands to its children.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/temp_dir.h"

namespace fake_codex {

inline std::string program() { return std::string(QB_SOURCE_DIR) + "/tests/codex_adapter/fake_app_server.py"; }

// Sets the script (method -> list of action lists) and a fresh log for the next children.
class Session {
 public:
  explicit Session(const common::Json& script = common::Json::object()) {
    ::setenv("FAKE_SCRIPT", common::to_compact(script).c_str(), 1);
    ::setenv("FAKE_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("CODEX_HOME", (dir_ / "home").c_str(), 1);
    std::filesystem::create_directories(dir_ / "home");
  }
  ~Session() {
    ::unsetenv("FAKE_SCRIPT");
    ::unsetenv("FAKE_LOG");
    ::unsetenv("CODEX_HOME");
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  // Every line the fake read, after its argv line, in order.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test_support::TempDir dir_;
};

// A reply action for a request.
inline common::Json reply(const common::Json& result) { return {{"send", {{"id", "$id"}, {"result", result}}}}; }
inline common::Json send(const common::Json& message) { return {{"send", message}}; }
inline common::Json raw(const std::string& text) { return {{"raw", text}}; }
// A notification the fake server sends: a method with its parameters and no id.
inline common::Json notification(const std::string& method, const common::Json& params) {
  return send({{"method", method}, {"params", params}});
}

}  // namespace fake_codex
