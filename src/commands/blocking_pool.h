// The git commands hand their git work to the runtime's blocking pool: git may run
// for a long time (up to its deadline), and an io worker must stay free for the tasks, timers and
// servers it runs.
#pragma once

#include <functional>
#include <string>

#include "app/async_runtime.h"
#include "ipc/command_registry.h"

namespace page_commands {

// Runs body on the blocking pool of the call's runtime and answers its reply. The arguments were
// bound before, on the calling thread: reading them is quick, git is what may take long. A body that throws fails only this call ("{command} task failed: ...").
inline command_registry::Reply on_blocking_pool(const command_registry::Call& call,
                                                std::function<command_registry::Reply()> body) {
  return call.app().runtime().run_blocking<common::OrderedJson>(std::string(call.command()), std::move(body));
}

}  // namespace page_commands
