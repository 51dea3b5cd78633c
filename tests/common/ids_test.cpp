#include "common/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

// Version 4 text: lower-case hexadecimal, version nibble 4, variant bits 10.
void expect_v4(const std::string& id) {
  ASSERT_TRUE(common::is_uuid_text(id)) << id;
  for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(Ids, UuidsAreVersionFourAndDistinctAcrossBufferRefills) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {  // several refills of the random buffer
    const std::string id = common::new_uuid_v4();
    expect_v4(id);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  const unsigned __int128 number = common::new_uuid_v4_number();
  EXPECT_EQ(static_cast<unsigned>(number >> 76) & 0xf, 4u);
  EXPECT_EQ(static_cast<unsigned>(number >> 62) & 0x3, 2u);
}

// A child forked with ids left in its parent's buffer must not mint the parent's next ids.
TEST(Ids, AForkedChildDoesNotRepeatItsParentsIds) {
  (void)common::new_uuid_v4();  // the buffer now holds ids for later
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = common::new_uuid_v4();
    (void)!::write(pipe_fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const std::string parent_id = common::new_uuid_v4();
  std::string child_id(36, '\0');
  size_t got = 0;
  while (got < child_id.size()) {
    const ssize_t n = ::read(pipe_fds[0], child_id.data() + got, child_id.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 36u);
  expect_v4(child_id);
  EXPECT_NE(child_id, parent_id);
}

}  // namespace
