/*
 * Decides whether a request from the page may go ahead, and turns a permitted program request into
 * the command line that runs. A plugin call first has its window, page address and command matched
 * against the configured grants. Opening an address or running a program then has a check of its
 * own on the argument. The functions keep no state, and a refusal comes back as an error text, so
 * a caller must test the result before acting.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "app/app_config.h"
#include "common/web_url.h"

namespace shell_permissions {

namespace {

bool is_option(const std::string& arg) { return arg.empty() || arg[0] == '-'; }

// An empty argument counts as an option and is refused too, and so is an embedded NUL, which would
// cut the argument short once it is passed as a C string.
Status check_operands(std::string_view program, const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (is_option(a) || a.find('\0') != std::string::npos)
      return fail("program `" + std::string(program) + "` accepts only paths, not `" + a + "`");
  return {};
}

}  // namespace

bool is_own_origin(std::string_view page_url) {
  auto url = common::parse_web_url(page_url);
  return url && url->scheme == app_config::kPageScheme && url->host && *url->host == "localhost" && !url->port;
}

Status check_grant(std::string_view plugin, std::string_view command, std::string_view window_label,
                   std::string_view page_url) {
  std::string name = std::string(plugin) + "." + std::string(command);
  if (window_label != app_config::kGrantedWindow)
    return fail(name + " not allowed on window \"" + std::string(window_label) + "\"");
  if (!is_own_origin(page_url)) return fail(name + " not allowed on URL " + std::string(page_url));
  // The search goes on after an entry for the same plugin that lacks the command, so several
  // entries for one plugin add up.
  for (const auto& grant : app_config::grants())
    if (grant.plugin == plugin &&
        std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end())
      return {};
  return fail(name + " not allowed. Command not found in the application's grants");
}

Status check_opener_url(std::string_view text) {
  auto url = common::parse_web_url(text);
  if (url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto" || url->scheme == "tel"))
    return {};
  return fail("Not allowed to open url " + std::string(text));
}

Result<ExecPlan> plan_execute(std::string_view program, const std::vector<std::string>& args) {
  auto allowed = app_config::execute_programs();
  if (std::find(allowed.begin(), allowed.end(), program) == allowed.end())
    return fail("program not allowed on the configured shell scope: " + std::string(program));
  if (program == "explorer") return fail("program `explorer` is not available on Linux");
  std::string name(program);

  // This form comes before the general "open" case, which takes exactly one argument and would
  // refuse "-a".
  if (program == "open" && args.size() == 3 && args[0] == "-a") {
    if (args[1] != "Terminal") return fail("program `open` can only open the application Terminal on Linux");
    std::filesystem::path dir(args[2]);
    std::error_code ec;
    if (!dir.is_absolute() || !std::filesystem::is_directory(dir, ec))
      return fail("`open -a Terminal` needs an existing folder, not `" + args[2] + "`");
    // The folder becomes the working directory and not an argument, so the terminal never has to
    // parse it.
    return ExecPlan{{"x-terminal-emulator"}, dir};
  }
  if (program == "open" || program == "xdg-open") {
    if (args.size() != 1) return fail("program `" + name + "` takes exactly one path or URL");
    TRY(check_operands(program, args));
    return ExecPlan{{"xdg-open", args[0]}, {}};
  }
  // Editors: paths only. Those whose command lines end their options at "--" get it.
  TRY(check_operands(program, args));
  ExecPlan plan{{name}, {}};
  // For example, "code" with "/a" and "/b" runs as: code -- /a /b.
  if (program == "code" || program == "cursor" || program == "zed" || program == "atom") plan.argv.push_back("--");
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  return plan;
}

}  // namespace shell_permissions
