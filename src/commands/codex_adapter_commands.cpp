/*
 * Registers the command that lists the skills of the given providers, optionally with a repository
 * path, and answers them as a JSON array.
 */
#include "commands/glue.h"

#include "codex_adapter/provider_skills.h"

namespace page_commands {

void register_codex_adapter_commands(command_registry::CommandTable& table) {
  table.add(command("list_provider_skills", Mode::sync)
                .arg<std::vector<std::string>>("providers")
                .arg<std::optional<TrimmedAbsolutePath>>("repo_path")
                .returns<std::vector<provider_skills::ProviderSkill>>(),
            [](Call&, std::vector<std::string> providers, std::optional<TrimmedAbsolutePath> repo_path) -> Reply {
              // Turns the optional path type into optional plain text, which is what the listing
              // takes; an omitted repo_path is passed on as absent.
              const std::optional<std::string> repo = common::optional_text(repo_path);
              auto skills = TRY(provider_skills::list_provider_skills(providers, repo));
              // Starting from an explicit array makes an empty listing answer [] and not null.
              OrderedJson out = OrderedJson::array();
              for (const auto& skill : skills) out.push_back(to_json(skill));
              return out;
            });
}

}  // namespace page_commands
