// The coding-agent providers a run, a login profile or a model catalogue belongs to, with the facts
// that differ between them in one table. A provider's name ("codex", "claude", "opencode") is the
// text kept in rows and sent on the wire: it is parsed once where it comes in, and the code inside
// branches on the enum.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace common {

enum class Provider { codex, claude, opencode };

struct ProviderFacts {
  Provider provider;
  std::string_view name;               // as stored and on the wire
  std::string_view display_name;       // as users read it in messages and labels
  std::string_view runtime_component;  // the managed runtime component it runs on
  // The auth type of the provider's own account login (the credential its runtime keeps in a home
  // of its own or gets from a sign-in), as against an API key.
  std::string_view account_auth_type;
  // The node adapter script the run starts; empty for Codex, whose adapter is this executable.
  std::string_view adapter_script;
};

// In the order of the enum.
inline constexpr std::array<ProviderFacts, 3> kProviderFacts = {{
    {Provider::codex, "codex", "Codex", "codex", "codex_chatgpt_session", ""},
    {Provider::claude, "claude", "Claude", "claude-sdk", "claude_oauth", "claude-agent-sdk-adapter.mjs"},
    {Provider::opencode, "opencode", "OpenCode", "opencode", "opencode_auth", "opencode-agent-sdk-adapter.mjs"},
}};

static_assert(
    [] {
      for (size_t i = 0; i < kProviderFacts.size(); ++i)
        if (static_cast<size_t>(kProviderFacts[i].provider) != i) return false;
      return true;
    }(),
    "provider_facts indexes the table by the enum");

constexpr const ProviderFacts& provider_facts(Provider provider) {
  return kProviderFacts[static_cast<size_t>(provider)];
}
constexpr std::string_view provider_name(Provider provider) { return provider_facts(provider).name; }

// The provider a name stands for, compared exactly ("Codex" or " codex" is none).
constexpr std::optional<Provider> parse_provider(std::string_view name) {
  for (const ProviderFacts& facts : kProviderFacts)
    if (facts.name == name) return facts.provider;
  return std::nullopt;
}

// Whether the name is exactly the given provider's.
constexpr bool is_provider(std::string_view name, Provider provider) { return parse_provider(name) == provider; }

}  // namespace common
