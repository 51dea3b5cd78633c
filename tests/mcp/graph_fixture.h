// The graph tools' world: the MCP server fixture with a real store managed by its application, on a
// clock the test moves (each seeded node is one second newer than the last, so the listing's order
// is the seeding order), nodes written through the store's node upsert, and tool calls made through
// the real endpoint with run secrets issued as a run's are.
#pragma once

#include <string>

#include "common/clock.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "mcp/mcp_fixture.h"
#include "mcp/tool_families.h"

namespace mcp_test {

class McpGraphFixture : public McpServerFixture {
 protected:
  void SetUp() override {
    McpServerFixture::SetUp();
    db::StoreOptions options;
    options.clock = clock;
    auto opened = db::Store::open(dir / "store", options);
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    app.manage(store);
    tools_context.store = store;
  }

  // Writes the node through the store's upsert; the payload gets "id" and "workspaceId" unless it
  // names them itself.
  void node(const std::string& id, const std::string& workspace, Json payload = Json::object()) {
    if (payload.is_object()) {
      if (!payload.contains("id")) payload["id"] = id;
      if (!payload.contains("workspaceId") && !payload.contains("workspace_id")) payload["workspaceId"] = workspace;
    }
    clock->advance_millis(1000);
    auto written = store->write(
        [&](db::Tx& tx) { return db::nodes::upsert_local_node(tx, id, workspace, common::to_compact(payload)); });
    ASSERT_TRUE(written) << written.error();
  }

  // One SQL statement with bound text parameters (for rows the upsert would never write).
  template <class... Args>
  void sql(const std::string& statement, const Args&... args) {
    auto ran = store->write([&](db::Tx& tx) -> Status {
      auto stmt = TRY(tx.conn().prepare(statement));
      TRY(stmt.bind_all(args...));
      TRY(stmt.run());
      return {};
    });
    ASSERT_TRUE(ran) << ran.error() << "\n" << statement;
  }
  // The sqlite3 program's rows ("|" between columns), as another process sees the file.
  std::string query(const std::string& statement) {
    return test_support::run_command({"sqlite3", (dir / "store" / "telemetry.db").string(), statement}).out;
  }

  // Starts the server with every tool family.
  void start_all() { start(mcp::build_tool_table()); }

  // A "tools/call" through the endpoint with the run's secret; the response object.
  Json call(const std::string& secret, const std::string& tool, const Json& arguments = Json::object()) {
    Json request{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    HttpReply reply = post(common::to_compact(request), secret);
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    return common::parse_json(reply.body).value_or(Json());
  }
  static std::string text_of(const Json& response) {
    const Json& content = response["result"]["content"];
    return content.is_array() && !content.empty() ? content[0].value("text", "") : "";
  }
  static Json error_of(int64_t code, const std::string& message) { return Json{{"code", code}, {"message", message}}; }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(1'700'000'000'000);
  std::shared_ptr<db::Store> store;
};

}  // namespace mcp_test
