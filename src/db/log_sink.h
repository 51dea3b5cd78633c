// Where the store writes its few log lines (a legacy row skipped at migration). The store knows no
// log files: whoever opens it passes the sink.
#pragma once

#include <functional>
#include <string_view>

namespace db {

// Receives one line without a trailing newline; may be empty (lines are then dropped).
using LogSink = std::function<void(std::string_view line)>;

}  // namespace db
