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

// The parser skips a leading byte-order mark, and so do the reads of the raw line behind it: the
// arguments of a line that reads, the id of one that does not.
TEST(RequestReaderId, ALeadingByteOrderMarkIsSkippedByEveryReadOfTheLine) {
  const std::string mark = "\xEF\xBB\xBF";
  auto request = command_registry::read_request(mark + R"({"id":"b1","cmd":"greet","args":{"name":"x","name":"y"}})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->id, Json("b1"));
  EXPECT_EQ(request->payload.value, Json({{"name", "y"}}));
  EXPECT_TRUE(request->payload.duplicates == (std::vector<std::pair<std::string, std::string>>{{"name", "name"}}));
  EXPECT_EQ(reply_id(mark + R"({"id":"b2","cmd":"greet","args":{"name":"\ud800"}})"), Json("b2"));
}

}  // namespace
