// The id a request line is answered under, when the line can be read and when it cannot.
#include "ipc/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::Json;

// The id of the reply to a line: the request's when it reads, else the refusal's.
Json reply_id(const std::string& line) {
  auto request = command_registry::read_request(line);
  return request ? request->id : request.error().id;
}

TEST(RequestReaderId, AnUnreadableLineGetsTheIdTheReaderWouldTake) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string line;
    Json id;
  } cases[] = {
      {R"({"id":4,"cmd":"greet","args":{"name":"a"},"id":5})", 5},  // readable: the last id
      {R"({"id":4,"cmd":"greet","args":{"name":"\ud800"},"id":5})", 5},
      {R"({"id":4,"cmd":"greet","args":{"name":)" + deep + R"(},"id":[5]})", Json::array({5})},
      {R"({"i\u0064":7,"cmd":"greet","args":{"name":"\ud800"}})", 7},  // the name as the reader decodes it
      // The last id does not read: the reader would take no id, so no earlier one is taken.
      {R"({"id":4,"cmd":"greet","args":{"name":"a"},"id":"\ud800"})", nullptr},
      // The members after a fault in the object's structure cannot be walked; the ids before it can.
      {R"({"id":4,"cmd":"greet","args":{"name":"\ud800"} "id":5})", 4},
      {R"({"id":4,"cmd":"greet","args":{"name":"\ud800")", 4},
      {R"({"cmd":"greet","args":{"name":"\ud800"}})", nullptr},
      {R"(["\ud800",{"id":4}])", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_id(c.line), c.id) << c.line;
}

// The command, the id and the refusals are those of the line's parsed value: the last of repeated
// members counts, and only an object is a request.
TEST(RequestReaderId, CommandIdAndRefusalsAreThoseOfTheParsedLine) {
  struct Case {
    std::string line;
    std::string command_or_error;  // the command, or the refusal's text
    Json id;
  } cases[] = {
      {R"({"cmd":"greet"})", "greet", nullptr},
      {R"( {"id":1,"cmd":"a","cmd":"greet","id":{"n":[2]}} )", "greet", Json{{"n", {2}}}},
      {R"({"id":1,"cmd":"greet","cmd":7})", "invalid request line: \"cmd\" must be a string", 1},
      {R"({"id":1,"cmd":{"cmd":"greet"}})", "invalid request line: \"cmd\" must be a string", 1},
      {R"({"id":1})", "invalid request line: \"cmd\" must be a string", 1},
      {R"([{"id":1,"cmd":"greet"}])", "invalid request line: not an object", nullptr},
      {"\xEF\xBB\xBF \"greet\"", "invalid request line: not an object", nullptr},
      {R"({"id":1,"cmd":"greet"} {})", "invalid request line: parse error at line 1, column 24: ", 1},
  };
  for (const Case& c : cases) {
    auto request = command_registry::read_request(c.line);
    const std::string got = request ? request->command : request.error().message;
    EXPECT_TRUE(got.starts_with(c.command_or_error)) << c.line << "\n" << got;
    EXPECT_EQ(request ? request->id : request.error().id, c.id) << c.line;
  }
}

// One leading byte-order mark is skipped by every reading of the line (the parser's, and the walks
// of the raw line for the arguments and an unreadable line's id); a second one is a fault of the
// line for all of them, as any stray character is, never a line read without its arguments.
TEST(RequestReaderId, OneLeadingByteOrderMarkIsSkippedAndASecondIsAFault) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string greet = R"({"id":"b1","cmd":"greet","args":{"name":"x","name":"y"}})";
  const std::string logs = R"({"id":"b2","cmd":"get_diagnostics_logs","args":{"maxLinesPerLog":1}})";
  const std::string unreadable = R"({"id":"b3","cmd":"greet","args":{"name":"\ud800"}})";
  for (int marks = 0; marks <= 3; ++marks) {
    std::string marked;
    for (int i = 0; i < marks; ++i) marked += mark;
    SCOPED_TRACE(std::to_string(marks) + " marks");
    auto with_args = command_registry::read_request(marked + greet);
    auto with_count = command_registry::read_request(marked + logs);
    auto refused = command_registry::read_request(marked + unreadable);
    ASSERT_FALSE(refused);
    if (marks <= 1) {
      ASSERT_TRUE(with_args) << with_args.error().message;
      EXPECT_EQ(with_args->id, Json("b1"));
      EXPECT_EQ(with_args->payload.value, Json({{"name", "y"}}));
      EXPECT_TRUE(with_args->payload.duplicates == (std::vector<std::pair<std::string, std::string>>{{"name", "name"}}));
      ASSERT_TRUE(with_count) << with_count.error().message;
      EXPECT_EQ(with_count->payload.value, Json({{"maxLinesPerLog", 1}}));
      EXPECT_EQ(refused.error().id, Json("b3"));
    } else {
      for (const auto* line : {&with_args, &with_count}) {
        ASSERT_FALSE(*line);
        EXPECT_EQ(line->error().id, Json());
        EXPECT_TRUE(line->error().message.starts_with("invalid request line: parse error at line 1, column 4: "))
            << line->error().message;
      }
      EXPECT_EQ(refused.error().id, Json());
    }
  }
}

}  // namespace
