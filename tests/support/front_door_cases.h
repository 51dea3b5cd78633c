// Argument texts for the command "greet" with the answer both front doors (the desktop bridge and
// the headless harness) must give: duplicate keys are refused only in an argument the command reads.
#pragma once

#include <string_view>

namespace test_support {

struct FrontDoorCase {
  std::string_view args;    // the "args" member exactly as sent
  bool ok;                  // a reply (true) or an error (false)
  std::string_view answer;  // the reply's text or the error
};

inline constexpr std::string_view kGreeting = "Hello, a! You've been greeted from the Quillbay back end!";

inline constexpr FrontDoorCase kDuplicateKeyCases[] = {
    {R"({"name":"a"})", true, kGreeting},
    {R"({"name":"b","name":"a"})", false, "invalid args `name` for command `greet`: duplicate field `name`"},
    {R"({"name":{"x":1,"x":2}})", false, "invalid args `name` for command `greet`: duplicate field `x`"},
    {R"({"name":"a","other":{"k":1,"k":2}})", true, kGreeting},
    {R"({"other":1,"name":"a","other":2})", true, kGreeting},
    {R"({"name":5})", false, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
};

}  // namespace test_support
