/*
 * Turns a store write's failure into one log line and returns nothing, so the caller's run goes on
 * unchanged.
 */
#include "agents/logged_write.h"

#include <string>

#include "log/logging.h"

namespace agents {

void log_failed_write(std::string_view what, std::string_view node_id, std::string_view error) {
  logging::backend_log("[AGENT_STORE] event=write_failed what=" + std::string(what) + " node_id=" +
                       std::string(node_id) + " err=" + std::string(error));
}

}  // namespace agents
