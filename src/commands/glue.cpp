/*
 * Looks up the managed store under the name "db".
 */
#include "commands/glue.h"

#include "db/store.h"

namespace page_commands {

Result<std::shared_ptr<db::Store>> store_of(Call& call) { return call.state<db::Store>("db"); }

}  // namespace page_commands
