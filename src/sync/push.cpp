#include "sync/push.h"

#include <algorithm>
#include <expected>

#include "app/async_runtime.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "db/outbox/push.h"
#include "log/logging.h"
#include "sync/acknowledgements.h"
#include "sync/server_config.h"

namespace cloud_sync {

namespace {

std::string row_label(const db::LocalSyncEventRow& row) {
  return "[LOCAL_SYNC] event=" + row.event_type + " entity_type=" + row.entity_type + " entity_id=" + row.entity_id;
}

// A claimed batch and the rows the gate held back.
struct Claimed {
  std::vector<db::LocalSyncEventRow> batch;
  std::vector<std::pair<db::LocalSyncEventRow, std::string>> deferred;  // row, parent id
};

// One row's answer, waiting to be settled.
struct Delivered {
  const db::LocalSyncEventRow* row;
  std::expected<std::optional<common::Json>, SyncFailure> outcome;
};

// What settling the batch so far counted.
struct Settled {
  uint64_t synced = 0;
  uint64_t released = 0;  // rows no longer claimed by this push: settled, or revived by an enqueue
  std::optional<std::string> first_retry;
};

// Settles the delivered rows in a savepoint each, in one transaction, while they are still claimed
// by this push: accepted rows are marked synced together with their acknowledgement (when that cannot be
// written, the row is retried: the server answers a repeat idempotently), failed ones are retried
// or given up. Rows whose marks fail stay claimed, to be returned to pending by the caller.
void settle(db::Store& store, std::vector<Delivered>& delivered, const std::string& claim, Settled& settled) {
  if (delivered.empty()) return;
  std::vector<std::string> lines;
  Settled here;
  auto written = store.write([&](db::Tx& tx) -> Status {
    for (auto& item : delivered) {
      const db::LocalSyncEventRow& row = *item.row;
      std::optional<SyncFailure> failed;
      if (item.outcome) {
        bool marked = false;
        Status recorded = tx.savepoint([&]() -> Status {
          marked = TRY(db::outbox::mark_local_sync_event_synced(tx, row.id, claim));
          if (marked) TRY(acknowledge_synced_event(tx, row, *item.outcome));
          return {};
        });
        if (recorded && marked) {
          lines.push_back(row_label(row) + " status=synced");
          ++here.synced;
          ++here.released;
          continue;
        }
        if (recorded) {  // an enqueue revived the row while its request was out
          lines.push_back(row_label(row) + " status=superseded");
          ++here.released;
          continue;
        }
        failed = SyncFailure{row.event_type + " was accepted but could not be recorded: " + recorded.error(), false};
      } else {
        failed = item.outcome.error();
      }
      Status marked = tx.savepoint([&]() -> Status {
        if (failed->permanent) TRY(db::outbox::mark_local_sync_event_dead(tx, row.id, claim, failed->message));
        else TRY(db::outbox::mark_local_sync_event_retry(tx, row.id, claim, failed->message));
        return {};
      });
      if (marked) ++here.released;
      if (!failed->permanent && !here.first_retry) here.first_retry = failed->message;
      lines.push_back(row_label(row) + " status=" + (failed->permanent ? "dead" : "retry") + " err=" + failed->message);
    }
    return {};
  });
  if (!written) {
    // Nothing was settled; the rows go back to pending with the rest of the push.
    for (const auto& item : delivered)
      logging::backend_log(row_label(*item.row) + " status=unsettled err=" + written.error());
    if (!settled.first_retry) settled.first_retry = written.error();
  } else {
    for (const auto& line : lines) logging::backend_log(line);
    settled.synced += here.synced;
    settled.released += here.released;
    if (!settled.first_retry) settled.first_retry = here.first_retry;
  }
  delivered.clear();
}

// The worker: sends each claimed row and settles its answer into `settled` before the next request
// goes out, so a crash while a request waits resends only that row, and a failed row's back-off
// counts from its own failure.
Status send_batch(db::Store& store, const std::vector<db::LocalSyncEventRow>& batch, const PushRequest& request,
                  const std::string& base_url, const std::string& claim, CloudClientPool& clients, Settled& settled) {
  auto client = TRY(clients.acquire());
  std::vector<Delivered> delivered;
  for (const auto& row : batch) {
    delivered.push_back({&row, sync_event(*client, request.auth_token, base_url, row)});
    settle(store, delivered, claim, settled);
  }
  clients.release(std::move(client));
  return {};
}

}  // namespace

Result<uint64_t> process_local_sync_events(app::AsyncRuntime& runtime, db::Store& store, CloudClientPool& clients,
                                           const PushRequest& request) {
  const std::string user(common::utf8::trim(request.current_user_id));
  if (user.empty()) return fail(std::string(kPushNeedsUser));
  const std::string account(common::utf8::trim(request.cloud_account_id));
  if (account.empty()) return fail(std::string(kPushNeedsAccount));
  const std::string base_url = TRY(config::validated_server_base_url());
  const int64_t limit =
      request.limit ? std::clamp<int64_t>(*request.limit, 1, db::outbox::kMaxPushLimit) : db::outbox::kDefaultPushLimit;
  const std::optional<std::string> event_type =
      request.bootstrap_only ? std::optional<std::string>("workspace.bootstrap") : std::nullopt;
  const std::string claim = common::new_uuid_v4();

  auto claimed = TRY(store.write([&](db::Tx& tx) -> Result<Claimed> {
    Claimed out;
    for (auto& row :
         TRY(db::outbox::list_due_local_sync_events(tx, user, account, request.workspace_id, event_type, limit))) {
      if (auto parent = TRY(db::outbox::requeue_blocking_terminal_parent_if_needed(tx, row))) {
        out.deferred.emplace_back(std::move(row), std::move(*parent));
        continue;
      }
      if (TRY(db::outbox::mark_local_sync_event_in_flight(tx, row.id, claim))) out.batch.push_back(std::move(row));
    }
    return out;
  }));
  for (const auto& [row, parent] : claimed.deferred)
    logging::backend_log(row_label(row) + " status=deferred_for_parent parent_id=" + parent);
  if (claimed.batch.empty()) return uint64_t{0};

  Settled settled;
  auto sent = runtime.run_blocking<bool>("Local sync", [&]() -> Result<bool> {
    TRY(send_batch(store, claimed.batch, request, base_url, claim, clients, settled));
    return true;
  });
  // Whatever the worker left claimed (it stopped early, or failed to settle a row) goes back.
  if (!sent || settled.released < claimed.batch.size())
    (void)store.write([&](db::Tx& tx) { return db::outbox::release_local_sync_claims(tx, claim); });
  if (!sent) return fail(sent.error());
  if (settled.first_retry) return fail(*settled.first_retry);
  return settled.synced;
}

Result<std::optional<int64_t>> get_next_local_sync_retry_at(db::Store& store, std::string_view current_user_id,
                                                            std::string_view cloud_account_id) {
  return store.read(
      [&](db::ReadTx& tx) { return db::outbox::get_next_local_sync_retry_at(tx, current_user_id, cloud_account_id); });
}

}  // namespace cloud_sync
