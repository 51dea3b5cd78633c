// The start of a turn before any thread is requested: the report of the adapter's environment and
// the sign-in check, which ends the run with one error naming the command that creates a
// file-backed sign-in.
#pragma once

#include <string>

#include "codex_adapter/adapter_error.h"
#include "codex_adapter/output.h"
#include "codex_adapter/probes.h"
#include "codex_adapter/thread_selection.h"
#include "common/json.h"

namespace codex_adapter {

// The 15 members of the "codex_environment" trace: the program and home with what exists of them,
// the "--version" probe, HOME, USER and SHELL (null when unset or not UTF-8), the first 12 PATH
// entries, and whether OPENAI_API_KEY and CODEX_API_KEY are set and not blank. Only reports.
common::Json codex_environment_report(const std::string& codex_bin, const std::string& codex_home,
                                      const ProbeDeadlines& deadlines = {});

// Whether an "account/read" reply asks for a sign-in: "requiresOpenaiAuth", else
// "requires_openai_auth"; the first present member's boolean, true in every other case.
bool requires_openai_auth(const common::Json& reply);

// "Codex authentication is missing in Quillbay's app-server environment. CODEX_HOME is {home},
// and {home}/auth.json is {present|missing}. Run `{login command}` in a terminal to create
// file-backed Codex auth, then retry from Quillbay."
std::string auth_missing_message(const std::string& codex_home);

// Sends "account/read" with {} and writes the "codex_account_read" trace. When a sign-in is
// required and there is no account, runs "login status" (traced as "codex_login_status_probe");
// it passes only when the probe succeeded and says "Logged in", else the error
// "codex_auth_missing".
AdapterResult<void> check_sign_in(const RequestFn& request, const std::string& codex_bin, const std::string& codex_home,
                                  const ProbeDeadlines& deadlines, const LineSink& sink);

}  // namespace codex_adapter
