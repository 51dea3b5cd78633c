// Deterministic mutation of fuzz inputs: one seed gives the same sequence of inputs on every
// machine. No coverage feedback: the driver keeps inputs that gave a new outcome, and the
// mutations favour what breaks readers of outside input (nesting, long runs, bad UTF-8).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  // A new input from base, with 1 to 4 mutations; `others` feeds splicing (may be empty).
  std::string mutate(const std::string& base, const std::vector<std::string>& others);

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  void mutate_once(std::string& s, const std::vector<std::string>& others);
  size_t position(const std::string& s) { return below(s.size() + 1); }
  // A count that is mostly small but sometimes past the nesting limits (128, 512).
  size_t count();

  std::mt19937_64 rng_;
  size_t max_len_;
};

}  // namespace fuzz
