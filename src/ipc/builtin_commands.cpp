/*
 * Adds commands to the dispatcher's table, pairing each signature (name, mode, return type) with
 * the handler that answers it. The identity handler works through the store held in the call's
 * state; the sandbox root handler needs no state.
 */
#include "ipc/builtin_commands.h"

#include "db/settings/settings.h"
#include "db/store.h"
#include "process/command_guards.h"

namespace ipc {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;
using command_registry::Signature;

void register_builtin_commands(command_registry::CommandTable& table) {
  // Filled as the store, the run registry and the agent sandbox land.
  table.add(Signature("get_local_identity", Mode::sync).returns<db::LocalIdentity>(), [](Call& call) -> Reply {
    auto store = TRY(call.state<db::Store>("telemetry"));
    return to_json(TRY(store->write([](db::Tx& tx) { return db::settings::get_local_identity(tx); })));
  });
  // Declared as never failing, so its handler must not gain a path that returns an error.
  table.add(Signature("get_agent_sandbox_root", Mode::sync).returns<std::string>().never_fails(),
            [](Call&) -> Reply { return command_registry::reply_value(command_guards::get_agent_sandbox_root()); });
}

}  // namespace ipc
