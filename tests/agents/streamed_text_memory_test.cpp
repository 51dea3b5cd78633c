// A run that streams a long answer as "message_delta" lines holds its text while it runs and lets
// it go once it has been finalised: what the process still holds when the run has ended is less
// than the text it streamed.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "process/memory_return.h"
#include "run_start_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_UNDER_ASAN 1
#endif

#ifdef QB_UNDER_ASAN
// AddressSanitizer's count of the bytes allocated and not freed (sanitizer/allocator_interface.h,
// which g++ does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// The executable keeps AddressSanitizer's quarantine small (sanitizer_options.cpp), so this test's
// freed copies of the text do not add up while it runs.
#endif

namespace {

using common::Json;
using run_start_test::RunStartFixture;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What stays whatever a run streamed: about 2 MiB still allocated (the store writer's page cache)
// and, in an optimised build, about 4 MiB resident. The bound sits clearly above what the build
// checks (under AddressSanitizer only the allocated bytes, elsewhere the resident ones too), and the
// text streamed is three times the bound, so a run that kept even half of its text (it would keep
// its timeline, as much again, beside it) ends far above the bound and one that let it go far
// below. No less text shows that: the run's work, and the test's time, grows with it.
#ifdef QB_UNDER_ASAN
constexpr uint64_t kRetainedBound = 4 * kMiB;
#else
constexpr uint64_t kRetainedBound = 8 * kMiB;
#endif
constexpr uint64_t kStreamedBytes = 3 * kRetainedBound;
// Deltas of about 4 KiB: the run's work grows with their number more than with their size.
constexpr int kDeltaBytes = 4000;
constexpr int kFillerChars = kDeltaBytes - 40;

// Bytes the program has allocated and not freed (AddressSanitizer's count under it, else glibc's).
uint64_t live_heap_bytes() {
#ifdef QB_UNDER_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Resident memory from /proc/self/statm.
uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

uint64_t above(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

class StreamedTextMemory : public RunStartFixture {
 protected:
  void SetUp() override {
    RunStartFixture::SetUp();
    // As the application's main does.
    memory_return::return_large_blocks_promptly();
    // The page's stand-in keeps no event: the fixture's sink would hold every delta it was sent.
    app.set_event_sink([this](std::string_view name, const Json& payload) {
      if (name != "agent:event") return;
      std::lock_guard lock(mutex);
      ++events_sent;
      if (payload["event"].value("type", "") == "finalize_ack") ++acks_sent;
      changed.notify_all();
    });
  }

  size_t events_sent = 0;
  size_t acks_sent = 0;
};

TEST_F(StreamedTextMemory, AFinalisedRunKeepsNoneOfItsStreamedText) {
  // Numbered deltas (no two alike) for the streamed size, then the turn's end.
  const size_t lines = kStreamedBytes / kDeltaBytes;
  adapter("bash", "awk 'BEGIN { s = sprintf(\"%" + std::to_string(kFillerChars) +
                      "s\", \"\"); gsub(/ /, \"x\", s);\n"
                      "  for (i = 0; i < " + std::to_string(lines) +
                      "; i++) printf(\"{\\\"type\\\":\\\"message_delta\\\",\\\"provider_item_id\\\":\\\"m\\\","
                      "\\\"delta\\\":\\\"piece %d %s\\\"}\\n\", i, s);\n"
                      "  print \"{\\\"type\\\":\\\"provider_stop\\\",\\\"provider_status\\\":\\\"completed\\\"}\" }'\n");
  std::string expected;
  expected.reserve(lines * (kFillerChars + 16));
  for (size_t i = 0; i < lines; ++i) expected += "piece " + std::to_string(i) + " " + std::string(kFillerChars, 'x');

  ::malloc_trim(0);
  const uint64_t live_before = live_heap_bytes();
  const uint64_t resident_before = resident_bytes();
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash"), kHeavyRunEndsWithin));
  // The run has ended: its exit was handled after its finalisation (start_and_wait waits for that
  // end itself, however long the finalisation takes).
  const uint64_t live_after = live_heap_bytes();
  ::malloc_trim(0);
  const uint64_t resident_after = resident_bytes();

  // The answer went the whole way: finalised, and stored whole as the node's content.
  EXPECT_EQ(ledger("A")->status, "completed");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(acks_sent, 1u);
    EXPECT_GT(events_sent, lines);
  }
  auto content = store->read([&](db::ReadTx& tx) -> Result<std::string> {
    auto stmt = TRY(tx.conn().prepare("SELECT content FROM local_nodes WHERE id = 'A'"));
    TRY(stmt.step());
    return stmt.text(0);
  });
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->size(), expected.size());
  EXPECT_TRUE(*content == expected);

  RecordProperty("still_allocated_bytes", std::to_string(above(live_after, live_before)));
  RecordProperty("still_resident_bytes", std::to_string(above(resident_after, resident_before)));
  EXPECT_LT(above(live_after, live_before), kRetainedBound)
      << "still allocated once the run ended: " << above(live_after, live_before) / kMiB << " MiB";
#ifndef QB_UNDER_ASAN
  EXPECT_LT(above(resident_after, resident_before), kRetainedBound)
      << "still resident once the run ended: " << above(resident_after, resident_before) / kMiB << " MiB";
#else
  (void)resident_after;
#endif
}

}  // namespace
