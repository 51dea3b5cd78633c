// The output of one adapter process, parsed: its exit code, its lines as JSON and its standard
// error, with look-ups by kind ("type", or "trace:{name}" for trace lines) and order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

struct AdapterRun {
  int exit_code = -1;
  std::vector<common::Json> lines;
  std::string err;

  static AdapterRun of(int exit_code, const std::vector<std::string>& text_lines, std::string err) {
    AdapterRun run;
    run.exit_code = exit_code;
    run.err = std::move(err);
    for (const auto& line : text_lines) {
      auto parsed = common::parse_json(line);
      EXPECT_TRUE(parsed && parsed->is_object() && common::to_compact(*parsed) == line) << "not a compact sorted object: " << line;
      if (parsed) run.lines.push_back(*parsed);
    }
    return run;
  }

  static std::string kind(const common::Json& line) {
    const std::string type = line.value("type", "");
    return type == "trace" ? "trace:" + line.value("name", "") : type;
  }
  std::vector<common::Json> all(const std::string& k) const {
    std::vector<common::Json> out;
    for (const auto& line : lines)
      if (kind(line) == k) out.push_back(line);
    return out;
  }
  common::Json first(const std::string& k) const {
    auto found = all(k);
    return found.empty() ? common::Json() : found.front();
  }
  // The index of the first line of kind k at or after from; lines.size() when there is none.
  size_t find(const std::string& k, size_t from = 0) const {
    for (size_t i = from; i < lines.size(); ++i)
      if (kind(lines[i]) == k) return i;
    return lines.size();
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(kind(line));
    return out;
  }
  bool has_content(const std::string& text) const {
    for (const auto& line : lines)
      if (common::to_compact(line).find(text) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& line : lines) out += common::to_compact(line).substr(0, 400) + "\n";
    return out + err;
  }
};
