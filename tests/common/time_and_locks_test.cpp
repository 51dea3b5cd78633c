// Times as text, the manual clock, the poisoning mutex and the first-come-first-served mutex.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/fifo_mutex.h"
#include "common/poison_mutex.h"
#include "common/time_format.h"
#include "support/eventually.h"

namespace {

TEST(TimeFormat, Rfc3339RoundTripsAcrossTheCalendar) {
  struct Case {
    int64_t millis;
    const char* text;
  };
  // The instants before 1970 need division that rounds down: -1 is the last millisecond of the
  // previous day, 23:59:59.999, not a negative fraction of the first second.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1797168752796, "2026-12-13T13:32:32.796Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::rfc3339_millis(c.millis), c.text);
    EXPECT_EQ(common::parse_rfc3339_millis(c.text), c.millis) << c.text;
  }
  EXPECT_EQ(common::rfc3339_seconds(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(common::rfc3339_seconds(-1), "1969-12-31T23:59:59Z");
}

TEST(TimeFormat, ParsesOffsetsAndFractionsAndRefusesMalformedText) {
  struct Case {
    const char* text;
    std::optional<int64_t> millis;
  };
  // An offset is subtracted to reach UTC: 23:13:20.5+01:00 is 22:13:20.5Z, hence 1700000000500.
  // Digits past the millisecond are dropped, so .123456789 adds 123.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2023-11-14t22:13:20z", 1700000000000},
      {"2023-11-14T23:13:20.5+01:00", 1700000000500},
      {"2023-11-14T17:13:20-05:00", 1700000000000},
      {"2023-11-14T22:13:20.123456789Z", 1700000000123},
      {"2023-11-14", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20Zx", std::nullopt},
      {"2023-11-14T22:13:20+01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(common::parse_rfc3339_millis(c.text), c.millis) << c.text;
}

TEST(TimeFormat, DurationsUseTheLargestUnitReached) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // The remainder below the chosen unit becomes a fraction without trailing zeros, so 843250000 is
  // 843.25ms. Seconds are the largest unit, which leaves a minute as 60s, and a negative duration
  // shows as 0ns.
  const Case cases[] = {
      {-5, "0ns"},          {0, "0ns"},           {999, "999ns"},
      {1000, "1µs"},        {1500, "1.5µs"},      {12000, "12µs"},
      {843250000, "843.25ms"}, {1000000, "1ms"},  {1500000000, "1.5s"},
      {1000000001, "1.000000001s"}, {60000000000, "60s"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::format_duration_nanos(c.nanos), c.text) << c.nanos;
}

TEST(ManualClock, MovesOnlyWhenToldAndFloorsSeconds) {
  common::ManualClock clock(1999);
  EXPECT_EQ(clock.now_unix_millis(), 1999);
  EXPECT_EQ(clock.now_unix_seconds(), 1);
  clock.advance_millis(1);
  EXPECT_EQ(clock.now_unix_seconds(), 2);
  // Plain integer division would round toward zero and give 0 for -1 and -1 for -1001; the floor
  // gives -1 and -2.
  for (auto [millis, seconds] : {std::pair<int64_t, int64_t>{-1, -1}, {-1000, -1}, {-1001, -2}}) {
    clock.set_unix_millis(millis);
    EXPECT_EQ(clock.now_unix_seconds(), seconds) << millis;
  }
  clock.set_unix_seconds(42);
  EXPECT_EQ(clock.now_unix_millis(), 42000);
}

TEST(PoisonMutex, HolderThatThrowsPoisonsEveryLaterLock) {
  common::PoisonMutex<int> mutex(1);
  {
    // The guard leaves this block normally, and such a release must not poison the mutex.
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(mutex.is_poisoned());

  // Taking and releasing the lock while another exception unwinds is no failure of this holder.
  struct LocksWhileUnwinding {
    common::PoisonMutex<int>& m;
    // The guard is both taken and released while the exception is in flight. A guard that asked
    // only whether something is unwinding at its release would poison the mutex here.
    ~LocksWhileUnwinding() {
      auto g = m.lock();
      if (g) **g += 1;
    }
  };
  EXPECT_THROW(
      {
        LocksWhileUnwinding unwinding{mutex};
        throw std::runtime_error("elsewhere");
      },
      std::runtime_error);
  EXPECT_FALSE(mutex.is_poisoned());

  // The guard lives inside the try block, so the exception destroys it before the handler runs,
  // and that release poisons the mutex. The handler is needed because an exception leaving a
  // thread's function ends the process.
  std::thread failing([&] {
    try {
      auto guard = mutex.lock();
      **guard = 99;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  // The second attempt shows that a refused lock neither clears the poison nor leaves the mutex
  // held.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = mutex.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }
  EXPECT_TRUE(mutex.is_poisoned());
}

// Callers that wait take the mutex in the order they came. The holder that lets go and at once asks
// again, as a loop of short writes does, waits behind all of them instead of taking it back first.
TEST(FifoMutex, WaitersTakeItInTheOrderTheyCameAndTheHolderAskingAgainComesLast) {
  constexpr int kWaiters = 6;
  common::FifoMutex mutex;
  std::vector<int> order;  // guarded by mutex
  std::vector<std::jthread> waiters;
  std::unique_lock held(mutex);  // let go before the waiters are joined, also when an assertion fails
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Each waiter must be queued before the next thread starts; otherwise the scheduler would
    // decide the order of arrival and the expected list would not be known.
    ASSERT_TRUE(test_support::eventually([&] { return mutex.waiting() == size_t(i) + 1; }));
  }
  held.unlock();
  {
    // All six waiters are queued by now, so a mutex that let a newcomer overtake them could put -1
    // ahead of them.
    std::lock_guard again(mutex);
    order.push_back(-1);
  }
  // Clearing the vector joins the threads, so order can then be read without the lock.
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, -1}));
  EXPECT_EQ(mutex.waiting(), 0u);
}

}  // namespace
