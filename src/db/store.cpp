#include "db/store.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "db/batched_log_vfs.h"
#include "db/row_skips.h"
#include "db/schema/migrations.h"
#include "db/wal_checkpoints.h"

namespace db {

Status configure_connection(sqlite::Connection& conn) {
  return conn.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMillis) + "; " +
                   std::string(kConnectionSettings));
}

namespace {

// What each reader connection runs besides: it only reads, and its page cache is 8 MiB instead of
// SQLite's 2 MiB. A listing's look-ups (outbox state, explorations, surfaced rows per listed row)
// land on pages spread over several tables; with 10,000 listed rows they outgrow 2 MiB and every
// look-up reads its pages from the file again, so the cost per row grows with the listing. The cache
// fills only with pages reads touch; the writer keeps the default, as what it writes is mostly new
// rows and a larger cache would only hold the pages of long write floods.
constexpr std::string_view kReaderSettings = "PRAGMA query_only = ON; PRAGMA cache_size = -8192;";

// Switches the file to write-ahead logging. On a file not yet switched, SQLite reads its header
// and then asks for the write lock within the same transaction; when another opener holds that
// lock, SQLite fails at once with "database is locked" instead of calling the busy handler (waiting
// there could deadlock two upgrading readers). So the switch is retried here, for as long as the
// busy timeout, after the reader's lock has been let go.
Status switch_to_write_ahead_log(sqlite::Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
  for (;;) {
    auto switched = conn.exec("PRAGMA journal_mode = WAL");
    if (switched || (sqlite3_errcode(conn.raw()) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline)
      return switched;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Settings every connection gets. The busy timeout comes first: the journal-mode switch and the
// schema steps can meet another opener's lock, and must wait for it rather than fail at once.
// The writer sends each commit's log frames to the file in one write (see batched_log_vfs.h).
Result<sqlite::Connection> open_connection(const std::filesystem::path& file, bool reader) {
  auto conn = TRY(sqlite::Connection::open(file, reader ? nullptr : sqlite::batched_log_vfs()));
  TRY(configure_connection(conn));
  if (!reader) TRY(switch_to_write_ahead_log(conn));
  if (reader) TRY(conn.exec(kReaderSettings));
  return conn;
}

std::string exception_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string(kCallbackExceptionPrefix) + e.what();
  } catch (...) {
    return std::string(kCallbackExceptionPrefix) + "unknown exception";
  }
}

// Runs fn, turning an exception into its error text.
template <class F>
std::optional<std::string> catching(F&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (...) {
    return exception_text(std::current_exception());
  }
}

void roll_back(sqlite::Connection& conn) {
  conn.reset_active_statements();
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

// Marks the calling thread as the writer for the life of the object.
class WriterMark {
 public:
  explicit WriterMark(std::atomic<std::thread::id>& slot) : slot_(slot) { slot_.store(std::this_thread::get_id()); }
  ~WriterMark() { slot_.store(std::thread::id()); }

 private:
  std::atomic<std::thread::id>& slot_;
};

}  // namespace

// One grouped write waiting for a leader to run it. `body` lives on the waiting caller's stack,
// which stays put until the job is answered. The leader writes `outcome` before it sets `state`;
// the caller reads it after seeing kAnswered. Each caller is woken alone: one wake for everyone
// would also wake the callers still queued for a later group.
struct Store::GroupedJob {
  static constexpr int kWaiting = 0, kAnswered = 1, kLead = 2;
  const std::function<Status(Tx&)>* body;
  Status outcome;
  std::atomic<int> state{kWaiting};

  void wake(int to) {
    state.store(to, std::memory_order_release);
    state.notify_one();
  }
};

Store::Store(std::filesystem::path path, std::shared_ptr<common::Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

Store::~Store() { (void)close(); }

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& dir, StoreOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Could not create the data folder " + common::utf8::decode_lossy(dir.native()) + ": " +
                      common::os_error_text(ec));
  if (!options.clock) options.clock = common::system_clock();
  std::shared_ptr<Store> store(new Store(dir / kStoreFileName, options.clock));
  store->row_skips_ = std::make_unique<RowSkips>(options.log);
  // SQLite opens and reads these with plain blocking calls: a pipe in the place of one (a journal
  // it finds is read as a hot journal) would hold the opening, and the application's start, for good.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::filesystem::path file = store->path_.string() + suffix;
    const auto status = std::filesystem::status(file, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return fail("Could not open " + store->path_text() + ": " + common::utf8::decode_lossy(file.native()) +
                  " is not a regular file");
  }
  auto writer = open_connection(store->path_, /*reader=*/false);
  if (!writer) return fail("Could not open " + store->path_text() + ": " + writer.error());
  store->writer_ = std::move(*writer);
  // The file holds prompts and agent output: its owner's only. SQLite gives its log and shared-memory
  // files the database file's mode; those an earlier version left open are narrowed as well.
  for (const char* suffix : {"", "-wal", "-shm"})
    common::narrow_private_file(store->path_.string() + suffix);
  TRY(schema::migrate(store->writer_, options.log));
  TRY(store->write([](Tx& tx) { return schema::repair_at_opening(tx); }));
  store->checkpoints_ = TRY(WalCheckpoints::open(store->path_, options.log, &configure_connection));
  store->checkpoints_->attach(store->writer_);
  store->checkpoints_->run_rounds_in_background();
  for (size_t i = 0; i < std::max<size_t>(options.readers, 1); ++i)
    store->idle_readers_.push_back(TRY(open_connection(store->path_, /*reader=*/true)));
  return store;
}

std::string Store::path_text() const { return common::utf8::decode_lossy(path_.native()); }

Status Store::transact_locked(const std::function<bool(Tx&)>& body) {
  if (checkpoints_) checkpoints_->before_write(writer_);
  TRY(writer_.exec_cached("BEGIN IMMEDIATE"));
  Tx tx(writer_, *clock_, row_skips_.get());
  bool commit = false;
  if (auto thrown = catching([&] { commit = body(tx); })) {
    roll_back(writer_);
    return fail(*thrown);
  }
  if (!commit) {
    roll_back(writer_);
    return {};
  }
  writer_.reset_active_statements();
  auto committed = writer_.exec_cached("COMMIT");
  // A failed COMMIT (busy, disk full) can leave the transaction open; it must not swallow the
  // next writer's statements.
  if (!committed) roll_back(writer_);
  return committed;
}

Status Store::run_write(const std::function<bool(Tx&)>& body) {
  if (writer_thread_.load() == std::this_thread::get_id()) return fail(std::string(kNestedWriteMessage));
  std::lock_guard lock(writer_mutex_);
  if (closed_) return fail(closed_error_);
  WriterMark mark(writer_thread_);
  return transact_locked(body);
}

Status Store::run_grouped(const std::function<Status(Tx&)>& body) {
  if (writer_thread_.load() == std::this_thread::get_id()) return fail(std::string(kNestedWriteMessage));
  auto job = std::make_shared<GroupedJob>();
  job->body = &body;
  bool lead = false;
  {
    std::lock_guard queue(group_mutex_);
    group_queue_.push_back(job);
    if (!group_leader_active_) lead = group_leader_active_ = true;
  }
  if (!lead) {
    // Answered by a leader that committed this job, or handed the lead for what queued meanwhile.
    job->state.wait(GroupedJob::kWaiting, std::memory_order_acquire);
    if (job->state.load(std::memory_order_acquire) == GroupedJob::kAnswered) return std::move(job->outcome);
  }
  // The leader runs group after group while callers keep queueing, up to kGroupsPerLead: handing
  // the lead to a sleeping caller would leave the writer connection idle while that thread wakes.
  Status own;
  for (size_t led = 1;; ++led) {
    std::vector<std::shared_ptr<GroupedJob>> group;
    std::vector<Status> outcomes;
    {
      std::lock_guard writer(writer_mutex_);
      WriterMark mark(writer_thread_);
      outcomes = run_group_locked(group);
    }
    std::shared_ptr<GroupedJob> next_leader;
    bool lead_on = false;
    {
      std::lock_guard queue(group_mutex_);
      if (group_queue_.empty()) group_leader_active_ = false;
      else if (led < kGroupsPerLead) lead_on = true;
      else next_leader = group_queue_.front();
    }
    // A new leader starts before this group's callers are woken, one system call each.
    if (next_leader) next_leader->wake(GroupedJob::kLead);
    for (size_t i = 0; i < group.size(); ++i) {
      if (group[i] == job) {
        own = std::move(outcomes[i]);
        continue;
      }
      group[i]->outcome = std::move(outcomes[i]);
      group[i]->wake(GroupedJob::kAnswered);
    }
    if (!lead_on) break;
  }
  return own;
}

std::vector<Status> Store::run_group_locked(std::vector<std::shared_ptr<GroupedJob>>& group) {
  // Moves what is queued into the group, up to its bound; false when nothing was queued.
  auto take_queued = [&] {
    std::lock_guard queue(group_mutex_);
    const size_t room = kMaxGroupSize > group.size() ? kMaxGroupSize - group.size() : 0;
    const auto taken = static_cast<ptrdiff_t>(std::min(room, group_queue_.size()));
    group.insert(group.end(), group_queue_.begin(), group_queue_.begin() + taken);
    group_queue_.erase(group_queue_.begin(), group_queue_.begin() + taken);
    return taken > 0;
  };
  take_queued();
  if (closed_) return std::vector<Status>(group.size(), fail(closed_error_));
  std::vector<Status> outcomes;
  outcomes.reserve(group.size());
  // Set when a callback's failure ended the whole transaction (SQLite rolls back by itself on
  // some errors): then nothing of the group was kept, and every callback fails with that text.
  std::optional<std::string> group_lost;
  Status whole = transact_locked([&](Tx& tx) {
    // Callers that queue while the group runs join it: the writer connection never waits idle
    // for them, and the group commits as soon as nothing more is queued.
    do {
      for (size_t i = outcomes.size(); i < group.size(); ++i) {
        // A savepoint per callback.
        if (auto opened = writer_.exec_cached("SAVEPOINT grouped_write"); !opened) {
          group_lost = opened.error();
          return false;
        }
        Status outcome;
        if (auto thrown = catching([&] { outcome = (*group[i]->body)(tx); })) outcome = fail(*thrown);
        writer_.reset_active_statements();
        if (!writer_.in_transaction()) {
          group_lost = outcome ? std::string("the transaction ended unexpectedly") : outcome.error();
          return false;
        }
        if (!outcome) (void)writer_.exec_cached("ROLLBACK TO grouped_write");
        (void)writer_.exec_cached("RELEASE grouped_write");
        outcomes.push_back(std::move(outcome));
      }
    } while (take_queued());
    return true;
  });
  if (group_lost && whole) whole = fail(*group_lost);
  if (!whole) return std::vector<Status>(group.size(), whole);
  return outcomes;
}

// A reader connection borrowed from the pool for one read; returned when the lease ends.
class Store::ReaderLease {
 public:
  ReaderLease(Store& store, sqlite::Connection conn) : store_(store), conn_(std::move(conn)) {}
  ~ReaderLease() {
    std::lock_guard lock(store_.readers_mutex_);
    store_.idle_readers_.push_back(std::move(conn_));
    --store_.readers_out_;
    store_.reader_returned_.notify_all();
  }
  sqlite::Connection& conn() { return conn_; }

 private:
  Store& store_;
  sqlite::Connection conn_;
};

Status Store::run_read(const std::function<void(ReadTx&)>& body) {
  std::optional<ReaderLease> lease;
  {
    std::unique_lock lock(readers_mutex_);
    reader_returned_.wait(lock, [&] { return closed_ || !idle_readers_.empty(); });
    if (closed_) return fail(closed_error_);
    ++readers_out_;
    lease.emplace(*this, std::move(idle_readers_.back()));
    idle_readers_.pop_back();
  }
  sqlite::Connection& conn = lease->conn();
  TRY(conn.exec_cached("BEGIN"));
  ReadTx tx(conn, *clock_, row_skips_.get());
  auto thrown = catching([&] { body(tx); });
  // Ending the read promptly lets checkpoints move past this reader's snapshot.
  roll_back(conn);
  if (thrown) return fail(*thrown);
  return {};
}

Status Store::close(std::string_view later_error) {
  std::lock_guard writer(writer_mutex_);
  {
    std::unique_lock readers(readers_mutex_);
    if (closed_) return {};
    closed_ = true;
    closed_error_ = std::string(later_error);
    reader_returned_.notify_all();
    reader_returned_.wait(readers, [&] { return readers_out_ == 0; });
    idle_readers_.clear();
  }
  if (!writer_.raw()) return {};  // an opening that failed before the writer existed
  if (checkpoints_) {
    WalCheckpoints::detach(writer_);
    checkpoints_->close();
  }
  int log_frames = 0, copied_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(writer_.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                           &copied_frames);
  Status checkpointed;
  if (rc != SQLITE_OK) checkpointed = fail(writer_.error_message());
  writer_ = sqlite::Connection();
  return checkpointed;
}

}  // namespace db
