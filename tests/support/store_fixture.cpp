/*
 * Opens a real store for each test and reads it back by two routes: transactions on the store
 * object, and the sqlite3 program working on the database file. Failures are reported through
 * gtest, and the value-returning helpers then still return a placeholder.
 */
#include "support/store_fixture.h"

#include "support/run_command.h"

namespace test_support {

void StoreFixture::open_store() {
  // The old store is closed and released before the same directory is opened again. If opening
  // fails, store stays null.
  if (store) (void)store->close();
  store.reset();
  db::StoreOptions options;
  options.clock = clock;
  auto opened = db::Store::open(dir.path(), options);
  ASSERT_TRUE(opened) << opened.error();
  store = *opened;
}

void StoreFixture::exec_script(const std::string& sql) {
  auto status = store->write([&](db::Tx& tx) { return tx.conn().exec(sql); });
  ASSERT_TRUE(status) << status.error() << "\n" << sql;
}

std::string StoreFixture::scalar(const std::string& sql) {
  auto value = store->read([&](db::ReadTx& tx) -> Result<std::string> {
    auto stmt = TRY(tx.conn().prepare(sql));
    if (!TRY(stmt.step())) return std::string("<none>");
    return stmt.is_null(0) ? std::string("NULL") : stmt.text(0);
  });
  EXPECT_TRUE(value) << value.error();
  return value.value_or("<error>");
}

int64_t StoreFixture::integer(const std::string& sql) {
  auto r = store->read([&](db::ReadTx& tx) -> Result<int64_t> {
    auto stmt = TRY(tx.conn().prepare(sql));
    if (!TRY(stmt.step())) return fail("no row: " + sql);
    return stmt.int64(0);
  });
  EXPECT_TRUE(r) << r.error();
  // A stored -1 looks the same as an error here; only the recorded test failure tells them apart.
  return r ? *r : -1;
}

void StoreFixture::seed(const std::string& sql) {
  // The SQL goes in on standard input, so it may hold several statements.
  auto result = run_command({"sqlite3", db_file().string()}, sql);
  ASSERT_EQ(result.exit_code, 0) << result.err << "\n" << sql;
}

std::string StoreFixture::query(const std::string& sql) {
  auto result = run_command({"sqlite3", "-nullvalue", "-", db_file().string(), sql});
  EXPECT_EQ(result.exit_code, 0) << result.err << "\n" << sql;
  return result.out;
}

}  // namespace test_support
