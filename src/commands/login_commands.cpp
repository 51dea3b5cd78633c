/*
 * Serves the page's login profile commands: editing, deleting and listing profiles, signing in,
 * checking readiness and importing logins. Most handlers fetch the managed store first, and
 * several build a keyring vault for the one call. Sign-in steps and the account check run on the
 * app's blocking pool with their own copies of the app handle, store and arguments, and their
 * failures come back through TRY. Deletion has a strict order: refuse while runs use the profile,
 * end its pending work, delete it, then remove its runtime homes.
 */
#include "commands/glue.h"

#include <algorithm>

#include "app/async_runtime.h"
#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/claude_setup_login.h"
#include "login/codex_device_login.h"
#include "login/keyring_credential_vault.h"
#include "login/launch_gate.h"
#include "login/login_import.h"
#include "login/login_profiles.h"
#include "login/profile_deletion.h"
#include "login/profile_lifecycle.h"
#include "login/readiness_coordinator.h"
#include "login/runtime_homes.h"

namespace page_commands {

namespace {

// Shared by the commands that answer with several profiles. An empty vector gives [] and not null,
// because the reply starts out as an array.
Reply profile_list(const std::vector<db::LoginProfile>& profiles) {
  auto out = OrderedJson::array();
  for (const auto& p : profiles) out.push_back(db::to_json(p));
  return out;
}

Reply upsert(Call& call, login_profiles::UpsertLoginProfileRequest request) {
  auto store = TRY(store_of(call));
  login_profiles::KeyringCredentialVault vault(login_profiles::keyring_for(call.app()));
  // The lifecycle is optional, so the pointer passed below may be null. This local holds the
  // object for the length of the call; it must not be released before the upsert returns.
  auto lifecycle = call.app().try_state<login_profiles::ProfileLifecycle>();
  return db::to_json(TRY(login_profiles::upsert_login_profile(call.app(), *store, vault, lifecycle.get(), request)));
}

Reply remove(Call& call, std::string profile_id) {
  auto store = TRY(store_of(call));
  // A deletion the store will refuse (live runs use the profile) must leave a pending sign-in alone,
  // so the refusal comes first; the delete itself tests again inside its transaction.
  auto runs = TRY(store->read([](db::ReadTx& tx) { return db::login_profiles::list_active_login_profile_runs(tx); }));
  // Counts every match instead of stopping at the first, because the number goes into the message:
  // of three active runs, two on this profile give "while 2 active run(s) use it".
  const auto users = std::count_if(runs.begin(), runs.end(),
                                   [&](const auto& run) { return run.login_profile_id == profile_id; });
  if (users > 0) return fail("cannot delete login profile while " + std::to_string(users) + " active run(s) use it");
  // The lifecycle and both of its hooks may be absent, so each is tested before it is called, and
  // the deletion goes on without them. They run before the delete so that a readiness check or a
  // sign-in is told to end while the profile still exists.
  if (auto lifecycle = call.app().try_state<login_profiles::ProfileLifecycle>()) {
    if (lifecycle->end_readiness_generation) lifecycle->end_readiness_generation(profile_id);
    if (lifecycle->stop_pending_sign_in) lifecycle->stop_pending_sign_in(profile_id);
  }
  // Built only after the refusal above, so a refused deletion does not get as far as the keyring.
  login_profiles::KeyringCredentialVault vault(login_profiles::keyring_for(call.app()));
  // A failure here returns before the runtime homes are touched. After success the profile is
  // gone, so trouble with the homes is reported in words that say so. An empty cache_dir skips the
  // removal of the homes.
  TRY(login_profiles::delete_login_profile_with_vault(*store, vault, profile_id));
  // The runtime homes hold copies of the secret (an auth.json, an OpenCode login): they go with it.
  if (const auto& runtime_root = call.app().dirs().cache_dir; !runtime_root.empty())
    if (Status removed = login_profiles::remove_profile_homes(runtime_root, profile_id); !removed)
      return fail("Deleted the login profile, but its runtime home could not be removed: " + removed.error());
  return command_registry::reply_null();
}

}  // namespace

void register_login_commands(command_registry::CommandTable& table) {
  table.register_event<login_profiles::LoginProfilesChangedEvent>(login_profiles::kLoginProfilesChangedEvent);
  table.add(command("upsert_login_profile", Mode::sync)
                .arg<login_profiles::UpsertLoginProfileRequest>("request")
                .returns<db::LoginProfile>(),
            upsert);
  table.add(command("delete_login_profile", Mode::sync).arg<std::string>("profile_id").returns<void>(), remove);
  table.add(command("set_default_login_profile", Mode::sync)
                .arg<std::string>("provider")
                .arg<std::optional<std::string>>("profile_id")
                .returns<std::vector<db::LoginProfile>>(),
            [](Call& call, std::string provider, std::optional<std::string> profile_id) -> Reply {
              auto store = TRY(store_of(call));
              // An empty profile_id is passed on as it is. The reply is the list the setter
              // returns, so the page can refresh from it without a second call.
              return profile_list(TRY(login_profiles::set_default_login_profile(*store, provider, profile_id)));
            });
  // The reply carries the stored login itself, so it must be handled as a secret and kept out of
  // logs on its way to the page.
  table.add(
      command("read_opencode_login_profile_auth", Mode::sync).arg<std::string>("profile_id").returns<std::string>(),
      [](Call& call, std::string profile_id) -> Reply {
        auto store = TRY(store_of(call));
        login_profiles::KeyringCredentialVault vault(login_profiles::keyring_for(call.app()));
        return OrderedJson(TRY(login_profiles::read_opencode_login_profile_auth(*store, vault, profile_id)));
      });
  table.add(command("connect_codex_login_profile", Mode::async)
                .arg<std::string>("profile_id")
                .returns<login_profiles::CodexLoginStart>(),
            [](Call& call, std::string profile_id) -> Reply {
              auto store = TRY(store_of(call));
              const app::AppHandle app = call.app();
              // The closure copies app, store and profile_id, so it does not lean on this
              // handler's locals. The store goes in as a shared pointer, which lets the login
              // function hold on to it; the Claude calls below pass only a reference.
              auto started = app.runtime().run_blocking<login_profiles::CodexLoginStart>("Codex login", [app, store, profile_id] {
                return login_profiles::connect_codex_login_profile_blocking(app, store, profile_id);
              });
              return to_json(TRY(std::move(started)));
            });
  table.add(command("connect_claude_oauth_login_profile", Mode::async)
                .arg<std::string>("profile_id")
                .returns<login_profiles::ClaudeOAuthLoginStart>(),
            [](Call& call, std::string profile_id) -> Reply {
              auto store = TRY(store_of(call));
              const app::AppHandle app = call.app();
              // The function gets a plain reference to the store, and the closure's copy of the
              // shared pointer keeps the store alive while the blocking work runs.
              auto started =
                  app.runtime().run_blocking<login_profiles::ClaudeOAuthLoginStart>("Claude login", [app, store, profile_id] {
                    return login_profiles::connect_claude_oauth_login_profile_blocking(app, *store, profile_id);
                  });
              return to_json(TRY(std::move(started)));
            });
  table.add(command("poll_claude_oauth_login_profile", Mode::async)
                .arg<std::string>("profile_id")
                .returns<db::LoginProfile>(),
            [](Call& call, std::string profile_id) -> Reply {
              auto store = TRY(store_of(call));
              const app::AppHandle app = call.app();
              // One command makes one poll and answers with the profile it returns. Nothing here
              // loops or waits between polls, so repeating is up to the caller.
              auto profile = app.runtime().run_blocking<db::LoginProfile>("Claude login poll", [app, store, profile_id] {
                return login_profiles::poll_claude_oauth_login(app, *store, profile_id);
              });
              return db::to_json(TRY(std::move(profile)));
            });
  table.add(command("submit_claude_oauth_login_code", Mode::async)
                .arg<std::string>("profile_id")
                .arg<std::string>("code")
                .returns<db::LoginProfile>(),
            [](Call& call, std::string profile_id, std::string code) -> Reply {
              auto store = TRY(store_of(call));
              const app::AppHandle app = call.app();
              auto profile =
                  app.runtime().run_blocking<db::LoginProfile>("Claude login submit", [app, store, profile_id, code] {
                    return login_profiles::submit_claude_oauth_login_code_blocking(app, *store, profile_id, code);
                  });
              return db::to_json(TRY(std::move(profile)));
            });
  table.add(
      command("ensure_login_profile_ready", Mode::async).arg<std::string>("profile_id").returns<db::LoginProfile>(),
      [](Call& call, std::string profile_id) -> Reply {
        auto store = TRY(store_of(call));
        // The keyring blocks (the daemon may be slow to answer): the gate runs on the blocking pool.
        const app::AppHandle app = call.app();
        auto ready = app.runtime().run_blocking<db::LoginProfile>("Account check", [app, store, profile_id] {
          // The vault is built inside the closure, not captured, so looking up the keyring also
          // happens on the blocking pool.
          login_profiles::KeyringCredentialVault vault(login_profiles::keyring_for(app));
          return login_profiles::ensure_login_profile_ready_with_vault(app, *store, vault, profile_id);
        });
        return db::to_json(TRY(std::move(ready)));
      });
  table.add(command("check_login_profile_readiness", Mode::sync)
                .arg<std::string>("profile_id")
                .arg<std::optional<std::vector<std::string>>>("providers")
                .returns<db::LoginProfile>(),
            [](Call& call, std::string profile_id, std::optional<std::vector<std::string>> providers) -> Reply {
              auto store = TRY(store_of(call));
              // The check is only queued here, which is why the command can be sync; the profile
              // in the reply need not show the outcome yet. The store is passed as a shared
              // pointer, so queued work can keep it alive. Absent providers and an empty list are
              // different inputs, and both are passed on unchanged.
              return db::to_json(
                  TRY(login_profiles::enqueue_login_profile_readiness_check(call.app(), store, profile_id, std::move(providers))));
            });
  table.add(command("check_all_login_profile_readiness", Mode::sync).returns<std::vector<db::LoginProfile>>(),
            [](Call& call) -> Reply {
              auto store = TRY(store_of(call));
              // This is the handler's last use of the store, so the pointer is moved instead of
              // copied.
              return profile_list(TRY(login_profiles::check_all_login_profile_readiness(call.app(), std::move(store))));
            });
  table.add(command("discover_login_import_candidates", Mode::sync)
                .returns<std::vector<login_profiles::LoginImportCandidate>>(),
            [](Call&) -> Reply {
              // Uses nothing from the call, so discovery works even when no store is managed.
              // Finding no candidates gives [], not an error.
              auto out = OrderedJson::array();
              for (const auto& candidate : login_profiles::discover_login_import_candidates()) out.push_back(to_json(candidate));
              return out;
            });
  table.add(command("import_discovered_login_profile", Mode::sync)
                .arg<login_profiles::ImportLoginCandidateRequest>("request")
                .returns<db::LoginProfile>(),
            [](Call& call, login_profiles::ImportLoginCandidateRequest request) -> Reply {
              auto store = TRY(store_of(call));
              // The vault is a local of this call, so nothing that outlives the import may refer
              // to it.
              login_profiles::KeyringCredentialVault vault(login_profiles::keyring_for(call.app()));
              return db::to_json(TRY(login_profiles::import_discovered_login_profile(call.app(), store, vault, request)));
            });
  table.add(command("import_existing_runtime_login", Mode::sync)
                .arg<std::string>("provider")
                .arg<std::string>("display_name")
                .returns<db::LoginProfile>(),
            [](Call&, std::string provider, std::string /*display_name*/) -> Reply {
              TRY(login_profiles::import_existing_runtime_login(provider));
              return command_registry::reply_null();
            });
  table.add(command("list_login_profiles", Mode::sync).returns<std::vector<db::LoginProfile>>(),
            [](Call& call) -> Reply {
              auto store = TRY(store_of(call));
              return profile_list(
                  TRY(store->read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); })));
            });
  table.add(command("list_active_login_profile_runs", Mode::sync).returns<std::vector<db::ActiveLoginProfileRun>>(),
            [](Call& call) -> Reply {
              auto store = TRY(store_of(call));
              // The same query that remove uses to refuse a deletion, so the page can tell
              // beforehand which profiles are in use. Runs may start or end between the two calls,
              // so this answer does not replace the test in remove.
              auto runs = TRY(
                  store->read([](db::ReadTx& tx) { return db::login_profiles::list_active_login_profile_runs(tx); }));
              auto out = OrderedJson::array();
              for (const auto& run : runs) out.push_back(db::to_json(run));
              return out;
            });
}

}  // namespace page_commands
