/*
 * Checks that parse_provider accepts only the exact stored spelling, so a change of case, a space
 * or an extra byte gives nullopt.
 */
#include "common/provider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using common::Provider;

TEST(Providers, ANameParsesOnlyAsItIsStored) {
  struct Case {
    std::string name;
    std::optional<Provider> expected;
  };
  // The length 6 keeps the trailing NUL; the bare literal would end before it and parse as codex.
  const Case cases[] = {
      {"codex", Provider::codex},  {"claude", Provider::claude}, {"opencode", Provider::opencode},
      {"Codex", std::nullopt},     {" codex", std::nullopt},     {"codex ", std::nullopt},
      {"open_code", std::nullopt}, {"", std::nullopt},           {std::string("codex\0", 6), std::nullopt},
      {"bash", std::nullopt},      {"echo", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::parse_provider(c.name), c.expected) << '"' << c.name << '"';
}

}  // namespace
