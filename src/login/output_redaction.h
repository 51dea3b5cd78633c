// Cleaning the captured output of a child that ran with a profile's credentials before it is shown
// in a message or a log: Claude tokens and the texts of the profile's own secret.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace login_profiles {

struct MaterializedRuntimeCredentials;

inline constexpr std::string_view kRedactedClaudeToken = "[REDACTED_CLAUDE_TOKEN]";
inline constexpr std::string_view kRedactedSecret = "[REDACTED_SECRET]";

// Every "sk-ant-" together with the run of token characters that starts at it becomes
// "[REDACTED_CLAUDE_TOKEN]", recognised setup token or not; the rest is kept unchanged.
std::string redact_claude_tokens(std::string_view text);

// The texts of a secret to search for in output: for a JSON object or array (an OpenCode auth
// document, a cloud secret, a Codex auth.json) each string value of 8 or more characters at any
// depth; otherwise the trimmed secret itself when not empty. Longest first.
std::vector<std::string> secret_texts_of(std::string_view secret);

// redact_claude_tokens, then each secret text replaced by "[REDACTED_SECRET]".
std::string redact_child_output(std::string_view text, const std::vector<std::string>& secret_texts);
std::string redact_child_output(std::string_view text, const MaterializedRuntimeCredentials& credentials);

}  // namespace login_profiles
