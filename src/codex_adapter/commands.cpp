/*
 * Adds list_provider_skills to the command table: a typed signature, and a handler that reads the
 * arguments, asks provider_skills for the list and replies with a JSON array.
 */
#include "codex_adapter/commands.h"

#include "codex_adapter/provider_skills.h"

namespace codex_adapter {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

void register_codex_adapter_commands(command_registry::CommandTable& table) {
  table.add(Signature("list_provider_skills", Mode::sync)
                .arg<std::vector<std::string>>("providers")
                .arg<std::optional<std::string>>("repo_path")
                .returns<std::vector<provider_skills::ProviderSkill>>(),
            [](Call& call) -> Reply {
              // Argument names and types appear both here and in the signature above, and must
              // change together.
              auto providers = TRY(call.arg<std::vector<std::string>>("providers"));
              auto repo_path = TRY(call.optional_arg<std::string>("repo_path"));
              auto skills = TRY(provider_skills::list_provider_skills(providers, repo_path));
              // Created as an array so that an empty list is answered with [] and not null.
              OrderedJson out = OrderedJson::array();
              for (const auto& skill : skills) out.push_back(to_json(skill));
              return out;
            });
}

}  // namespace codex_adapter
