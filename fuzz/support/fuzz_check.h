// What a fuzz target uses beside its entry point, the libFuzzer one:
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// The target checks properties of what the code under test answers, not only that it survives.
// A failed property aborts, so any driver (ours, or libFuzzer's) keeps the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// Reports a property that the current input broke, then aborts.
[[noreturn]] void property_failed(std::string_view what, std::string_view detail = {});

// The outcome of the current input ("accepted", an error text, ...) for the count of distinct
// outcomes. Digit runs become "#" and the text is cut at 120 bytes, so positions and quoted
// fragments of the input do not make every outcome distinct. Several calls per input are fine.
void note_outcome(std::string_view outcome);

// True in the long run: targets add their slower checks (a differential against git).
bool long_mode();

// Set by a driver: where noted outcomes go (none: they are dropped) and the mode.
using OutcomeSink = void (*)(std::string_view shaped_outcome);
void set_outcome_sink(OutcomeSink sink);
void set_long_mode(bool on);

// The outcome class of a text (see note_outcome).
std::string outcome_shape(std::string_view outcome);

}  // namespace fuzz

// FUZZ_CHECK(condition, what): the property holds, or the run stops on this input.
#define FUZZ_CHECK(condition, what) \
  do {                              \
    if (!(condition)) ::fuzz::property_failed(what, #condition); \
  } while (0)
