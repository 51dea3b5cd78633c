// The back end's greeting, the reply of the page's "greet" command.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// "Hello, {name}! You've been greeted from the Quillbay back end!"
std::string greeting(std::string_view name);

}  // namespace logging
