/*
 * Both ends of a target's reporting meet here: a broken property is printed and ends the process,
 * while a noted outcome is reduced to its shape and goes to the one sink a driver has set. Sink
 * and mode are plain globals, so outcomes noted before the sink is set are dropped.
 */
#include "support/fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

OutcomeSink g_sink = nullptr;
bool g_long_mode = false;

}  // namespace

void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: property failed: %.*s (%.*s)\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::string outcome_shape(std::string_view outcome) {
  std::string shaped;
  for (size_t i = 0; i < outcome.size() && shaped.size() < 120; ++i) {
    const char c = outcome[i];
    if (c >= '0' && c <= '9') {
      if (shaped.empty() || shaped.back() != '#') shaped.push_back('#');
    } else {
      // The cast keeps UTF-8 bytes, which are negative where char is signed, from counting as
      // control characters.
      shaped.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
  }
  return shaped;
}

void note_outcome(std::string_view outcome) {
  if (g_sink) g_sink(outcome_shape(outcome));
}

bool long_mode() { return g_long_mode; }
void set_outcome_sink(OutcomeSink sink) { g_sink = sink; }
void set_long_mode(bool on) { g_long_mode = on; }

}  // namespace fuzz
