/*
 * Builds a fixed greeting around the name, which is inserted unchanged.
 */
#include "diagnostics/greeting.h"

namespace logging {

std::string greeting(std::string_view name) {
  return "Hello, " + std::string(name) + "! You've been greeted from the Quillbay back end!";
}

}  // namespace logging
