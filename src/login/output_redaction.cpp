#include "login/output_redaction.h"

#include <algorithm>

#include "common/json.h"
#include "common/utf8.h"
#include "login/credentials.h"

namespace login_profiles {

namespace {

constexpr size_t kMinSecretChars = 8;

void collect_strings(const common::Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (common::utf8::char_count(text) >= kMinSecretChars) out.push_back(text);
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size()))
    text.replace(at, needle.size(), replacement);
}

}  // namespace

std::string redact_claude_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    const size_t found = find_claude_token_prefix(text, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(kRedactedClaudeToken);
    at = found + kClaudeTokenPrefix.size();
    while (at < text.size() && is_claude_token_char(text[at])) ++at;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<std::string> secret_texts_of(std::string_view secret) {
  std::vector<std::string> out;
  auto parsed = common::parse_json(secret);
  if (parsed && parsed->is_structured()) {
    collect_strings(*parsed, out);
  } else if (const std::string_view trimmed = common::utf8::trim(secret); !trimmed.empty()) {
    out.emplace_back(trimmed);
  }
  // Longest first, so that a text inside a longer one never leaves part of the longer one behind.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string redact_child_output(std::string_view text, const std::vector<std::string>& secret_texts) {
  std::string out = redact_claude_tokens(text);
  for (const auto& secret : secret_texts) replace_all(out, secret, kRedactedSecret);
  return out;
}

std::string redact_child_output(std::string_view text, const MaterializedRuntimeCredentials& credentials) {
  return redact_child_output(text, credentials.secret_texts);
}

}  // namespace login_profiles
