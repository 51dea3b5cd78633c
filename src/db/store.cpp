#include "db/store.h"

#include <system_error>

#include "common/os_error.h"
#include "common/utf8.h"
#include "db/schema/migrations.h"

namespace db {
namespace {

// Settings every connection gets. The busy timeout comes first: the journal-mode switch and the
// schema steps can meet another opener's lock, and must wait for it rather than fail at once.
Result<sqlite::Connection> open_connection(const std::filesystem::path& file, bool reader) {
  auto conn = TRY(sqlite::Connection::open(file));
  TRY(conn.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMillis)));
  if (!reader) TRY(conn.exec("PRAGMA journal_mode = WAL"));
  TRY(conn.exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
  if (reader) TRY(conn.exec("PRAGMA query_only = ON"));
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
// which stays put until `outcome` is set; both are touched only under the writer mutex.
struct Store::GroupedJob {
  const std::function<Status(Tx&)>* body;
  std::optional<Status> outcome;
};

Store::Store(std::filesystem::path path, std::shared_ptr<common::Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

Store::~Store() { (void)close(); }

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& dir, StoreOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(common::os_error_text(ec));
  if (!options.clock) options.clock = common::system_clock();
  std::shared_ptr<Store> store(new Store(dir / kStoreFileName, options.clock));
  store->writer_ = TRY(open_connection(store->path_, /*reader=*/false));
  TRY(schema::migrate(store->writer_, options.log));
  TRY(store->write([](Tx& tx) { return schema::repair_at_opening(tx); }));
  for (size_t i = 0; i < std::max<size_t>(options.readers, 1); ++i)
    store->idle_readers_.push_back(TRY(open_connection(store->path_, /*reader=*/true)));
  return store;
}

std::string Store::path_text() const { return common::utf8::decode_lossy(path_.native()); }

Status Store::transact_locked(const std::function<bool(Tx&)>& body) {
  TRY(writer_.exec("BEGIN IMMEDIATE"));
  Tx tx(writer_, *clock_);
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
  auto committed = writer_.exec("COMMIT");
  // A failed COMMIT (busy, disk full) can leave the transaction open; it must not swallow the
  // next writer's statements.
  if (!committed) roll_back(writer_);
  return committed;
}

Status Store::run_write(const std::function<bool(Tx&)>& body) {
  if (writer_thread_.load() == std::this_thread::get_id()) return fail(std::string(kNestedWriteMessage));
  std::lock_guard lock(writer_mutex_);
  if (closed_) return fail(std::string(kStoreClosedMessage));
  WriterMark mark(writer_thread_);
  return transact_locked(body);
}

Status Store::run_grouped(const std::function<Status(Tx&)>& body) {
  if (writer_thread_.load() == std::this_thread::get_id()) return fail(std::string(kNestedWriteMessage));
  auto job = std::make_shared<GroupedJob>(GroupedJob{&body, std::nullopt});
  {
    std::lock_guard queue(group_mutex_);
    group_queue_.push_back(job);
  }
  std::lock_guard lock(writer_mutex_);
  // A leader that took the writer first may have committed this job already.
  if (!job->outcome) {
    WriterMark mark(writer_thread_);
    (void)drain_group_locked();
  }
  return std::move(*job->outcome);
}

Status Store::drain_group_locked() {
  std::vector<std::shared_ptr<GroupedJob>> jobs;
  {
    std::lock_guard queue(group_mutex_);
    jobs.swap(group_queue_);
  }
  if (closed_) {
    for (auto& job : jobs) job->outcome = fail(std::string(kStoreClosedMessage));
    return {};
  }
  std::vector<Status> outcomes;
  outcomes.reserve(jobs.size());
  // Set when a callback's failure ended the whole transaction (SQLite rolls back by itself on
  // some errors): then nothing of the group was kept, and every callback fails with that text.
  std::optional<std::string> group_lost;
  Status whole = transact_locked([&](Tx& tx) {
    for (auto& job : jobs) {
      if (auto opened = writer_.exec("SAVEPOINT grouped_write"); !opened) {
        group_lost = opened.error();
        return false;
      }
      Status outcome;
      if (auto thrown = catching([&] { outcome = (*job->body)(tx); })) outcome = fail(*thrown);
      writer_.reset_active_statements();
      if (!writer_.in_transaction()) {
        group_lost = outcome ? std::string("the transaction ended unexpectedly") : outcome.error();
        return false;
      }
      if (!outcome) (void)writer_.exec("ROLLBACK TO grouped_write");
      (void)writer_.exec("RELEASE grouped_write");
      outcomes.push_back(std::move(outcome));
    }
    return true;
  });
  if (group_lost && whole) whole = fail(*group_lost);
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]->outcome = whole ? std::move(outcomes[i]) : Status(whole);
  return whole;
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
    if (closed_) return fail(std::string(kStoreClosedMessage));
    ++readers_out_;
    lease.emplace(*this, std::move(idle_readers_.back()));
    idle_readers_.pop_back();
  }
  sqlite::Connection& conn = lease->conn();
  TRY(conn.exec("BEGIN"));
  ReadTx tx(conn, *clock_);
  auto thrown = catching([&] { body(tx); });
  // Ending the read promptly lets checkpoints move past this reader's snapshot.
  roll_back(conn);
  if (thrown) return fail(*thrown);
  return {};
}

Status Store::close() {
  std::lock_guard writer(writer_mutex_);
  {
    std::unique_lock readers(readers_mutex_);
    if (closed_) return {};
    closed_ = true;
    reader_returned_.notify_all();
    reader_returned_.wait(readers, [&] { return readers_out_ == 0; });
    idle_readers_.clear();
  }
  // Grouped writes still queued are answered, not left waiting.
  (void)drain_group_locked();
  if (!writer_.raw()) return {};  // an opening that failed before the writer existed
  int log_frames = 0, copied_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(writer_.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                           &copied_frames);
  Status checkpointed;
  if (rc != SQLITE_OK) checkpointed = fail(writer_.error_message());
  writer_ = sqlite::Connection();
  return checkpointed;
}

}  // namespace db
