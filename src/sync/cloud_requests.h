// The cloud server's REST interface: one outbox row becomes its HTTP request (or one request per
// removed tag), is sent, and its answer judged. Nothing here touches the store.
//
// Every request carries "Authorization: Bearer {token}" and "Idempotency-Key: {row key}" (a tag
// removal: "{row key}:{tag}"), and a body, when it has one, as compact JSON with
// "Content-Type: application/json". Ids placed in a URL path are percent-encoded as one path
// segment each ("a/b" as "a%2Fb"; "." and ".." as "%2E" and "%2E%2E"), so no id can change which
// resource is addressed. Redirects are not followed, so the bearer token never reaches another
// host; a 3xx answer is a failure like any other status outside the event's success statuses.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/outbox/outbox.h"

namespace cloud_sync {

// The most of a reply body that is read: more than any reply the push reads.
inline constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
inline constexpr const char* kMaxReplyText = "16 MiB";

// Time-outs: every request, and the bootstrap snapshot's.
struct CloudTimeouts {
  std::chrono::milliseconds request{5000};
  std::chrono::milliseconds bootstrap{30000};
};

// One blocking HTTP client (a libcurl handle that keeps its connections) for the requests of one
// push, used by one thread at a time.
class CloudHttpClient {
 public:
  // Fails with the client library's text when it cannot be created.
  static Result<std::unique_ptr<CloudHttpClient>> create(CloudTimeouts timeouts = {});
  ~CloudHttpClient();
  CloudHttpClient(const CloudHttpClient&) = delete;
  CloudHttpClient& operator=(const CloudHttpClient&) = delete;

  struct Response {
    long status = 0;
    std::string body;              // at most kMaxReplyBytes
    bool body_over_bound = false;  // the body went on past kMaxReplyBytes and was not read whole
  };
  // One request; fails with the client's error text when no answer was received (no connection,
  // time-out, a refused address). A body longer than kMaxReplyBytes ends the transfer there: the
  // answer carries its status and body_over_bound.
  Result<Response> send(std::string_view method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::optional<std::string>& body, std::chrono::milliseconds timeout);

  const CloudTimeouts& timeouts() const { return timeouts_; }

 private:
  explicit CloudHttpClient(void* handle, CloudTimeouts timeouts) : handle_(handle), timeouts_(timeouts) {}
  void* handle_;  // CURL*
  CloudTimeouts timeouts_;
};

// Warm clients kept between pushes, so that a push does not pay for a new connection (and, with
// https, a new TLS handshake) every time. Thread-safe; each client serves one push at a time.
class CloudClientPool {
 public:
  explicit CloudClientPool(CloudTimeouts timeouts = {}) : timeouts_(timeouts) {}
  // An idle client, or a new one (the client library's text when it cannot be created).
  Result<std::unique_ptr<CloudHttpClient>> acquire();
  // Keeps the client for the next push (a few at most).
  void release(std::unique_ptr<CloudHttpClient> client);

 private:
  static constexpr size_t kMaxIdle = 4;
  CloudTimeouts timeouts_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<CloudHttpClient>> idle_;  // guarded by mutex_
};

// The failure of one row's delivery. Permanent failures give the row up; the others are retried.
struct SyncFailure {
  std::string message;
  bool permanent = false;
};

// Whether a delivery message gives its row up for good: it begins with "No sync handler",
// "node.update_terminal failed with status 404 Not Found" or "commit_graph.git_sync_ingest failed
// with status 404 Not Found".
bool is_permanent_sync_message(std::string_view message);

// Sends the row's request(s) to server_base_url (an address from config::validated_server_base_url)
// and answers the reply (parsed JSON where the event's reply is read; none for a body that is not
// JSON), or the failure: "No sync handler for {entity} {event}", the JSON reader's text of a
// payload that does not parse, "{event} event is missing workspace id", "thread conversion event is
// missing workspace_id", "{event} payload is missing tags", "{event} payload is missing id",
// "{event} has an invalid header value" (a token or key holding a control character; permanent),
// "{event} transport error: {client text}", or local_sync_response_error's text. An answer whose
// body is over kMaxReplyBytes counts by its status: a success without a value (a warning is
// logged), else local_sync_response_error's text without a body and " and a reply body over the 16
// MiB bound".
std::expected<std::optional<common::Json>, SyncFailure> sync_event(CloudHttpClient& client, std::string_view auth_token,
                                                                   std::string_view server_base_url,
                                                                   const db::LocalSyncEventRow& row);

// "{label} failed with status {code} {reason}: {body}" with the body trimmed and cut to its first
// 500 characters, or without ": {body}" when it is empty; "<unknown status code>" stands for a
// reason phrase the code has none of.
std::string local_sync_response_error(std::string_view label, long status, std::string_view body);

// The id as one URL path segment.
std::string encode_path_segment(std::string_view segment);

}  // namespace cloud_sync
