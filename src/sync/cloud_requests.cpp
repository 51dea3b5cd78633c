/*
 * Chooses an HTTP method, path and body for an outbox row, sends it through libcurl and turns the
 * status into a reply, a plain success or a failure. sync_event describes each call as a Request,
 * exchange adds the headers and time-out and judges the answer by the Request's flags, and
 * CloudHttpClient::send does the transfer. Failures built by failure() take their permanent flag
 * from the wording of their message, so those texts steer retries as well as inform. The pool
 * lends out clients whose connections can be reused; a client goes back through release once its
 * push is over.
 */
#include "sync/cloud_requests.h"

#include <curl/curl.h>

#include <mutex>

#include "common/http_status.h"
#include "common/json_members.h"
#include "common/utf8.h"
#include "log/logging.h"

namespace cloud_sync {

using common::Json;

namespace {

using common::member;

// Counted in characters after decoding, not in bytes, so the cut does not split a multi-byte
// character.
constexpr size_t kErrorBodyChars = 500;

CURL* curl_of(void* handle) { return static_cast<CURL*>(handle); }

// Keeps the body up to the bound; a longer one stops the transfer (its status is known by then).
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  // The pointer is the Response that send registers with CURLOPT_WRITEDATA.
  auto* response = static_cast<CloudHttpClient::Response*>(out);
  const size_t bytes = size * count;
  // A body of exactly kMaxReplyBytes is still kept. The chunk that would pass the bound is refused
  // whole, so the stored body may end short of the limit.
  if (response->body.size() + bytes > kMaxReplyBytes) {
    response->body_over_bound = true;
    // Taking fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR;
    // the flag set above lets send tell this stop from other write errors.
    return 0;
  }
  response->body.append(data, bytes);
  return bytes;
}

// A header value that cannot travel: a control character (CR and LF among them) would end the
// header or smuggle another one in.
bool is_valid_header_value(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up are not negative, so UTF-8 text passes. A tab is refused
  // like the other control characters, and an empty value is accepted.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// What one request is and how its answer is judged.
struct Request {
  // sync_event fills these fields by position, as in {"DELETE", path, std::nullopt, true, false}.
  // Swapping the two flags would still compile and change how answers are judged.
  std::string method;
  std::string path;  // appended to the base, starting with "/"
  std::optional<std::string> body;
  // Set for deletions: a 404 then means the target is already gone, which is the state the row
  // asks for.
  bool not_found_succeeds = false;
  // When false, a successful reply is dropped unparsed and the outcome holds no value.
  bool read_reply = false;
};

using Outcome = std::expected<std::optional<Json>, SyncFailure>;

std::unexpected<SyncFailure> failure(std::string message) {
  // Must be worked out before the next line moves the message away.
  const bool permanent = is_permanent_sync_message(message);
  return std::unexpected(SyncFailure{std::move(message), permanent});
}

// Encodes each part on its own and puts "/" before it: {"workspaces", "a/b"} becomes
// "/workspaces/a%2Fb".
std::string segments(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (auto part : parts) path += "/" + encode_path_segment(part);
  return path;
}

// Sends one request and judges its status.
Outcome exchange(CloudHttpClient& client, const db::LocalSyncEventRow& row, std::string_view server_base_url,
                 const Request& request, const std::string& authorization, const std::string& key) {
  const auto& timeouts = client.timeouts();
  // The bootstrap row carries a whole workspace, so it gets its own time-out; the other events
  // share the request one.
  const auto timeout = row.event_type == "workspace.bootstrap" ? timeouts.bootstrap : timeouts.request;
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", authorization},
                                                              {"Idempotency-Key", key}};
  if (request.body) headers.emplace_back("Content-Type", "application/json");
  auto response =
      client.send(request.method, std::string(server_base_url) + request.path, headers, request.body, timeout);
  // This text begins with the event type followed by "transport error", which matches no permanent
  // prefix, so the row is retried.
  if (!response) return failure(row.event_type + " transport error: " + response.error());
  const bool success = (response->status >= 200 && response->status <= 299) ||
                       (request.not_found_succeeds && response->status == 404);
  if (response->body_over_bound) {
    // The server has taken the request; only its answer is too long to read. An accepted row is
    // settled as accepted (a retry would be answered the same way, for ever).
    if (!success)
      return failure(local_sync_response_error(row.event_type, response->status, {}) + " and a reply body over the " +
                     kMaxReplyText + " bound");
    logging::backend_log("[LOCAL_SYNC] event=" + row.event_type + " entity_type=" + row.entity_type +
                         " entity_id=" + row.entity_id + " warning=accepted with a reply body over the " +
                         kMaxReplyText + " bound; the reply was not read");
    return std::optional<Json>();
  }
  if (!success) return failure(local_sync_response_error(row.event_type, response->status, response->body));
  if (!request.read_reply) return std::optional<Json>();
  // A reply that does not parse is no failure: the success status has already settled the row, and
  // only the value is missing.
  auto reply = common::parse_json(response->body);
  return reply ? std::optional<Json>(std::move(*reply)) : std::optional<Json>();
}

// A member the payload lacks is sent as an explicit null rather than left out.
Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? *value : Json(nullptr);
}

}  // namespace

// ---- The client -----------------------------------------------------------------------------

Result<std::unique_ptr<CloudHttpClient>> CloudHttpClient::create(CloudTimeouts timeouts) {
  // libcurl's global set-up has to come before the first handle is made, and the flag is shared by
  // all callers, so threads creating clients at the same time run it once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) return fail("Could not create the HTTP client.");
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<CloudHttpClient>(new CloudHttpClient(handle, timeouts));
}

// Cleaning up the handle also closes the connections it kept open.
CloudHttpClient::~CloudHttpClient() { curl_easy_cleanup(curl_of(handle_)); }

// Any status that arrives, 500 included, is a successful result here; judging it is left to
// exchange. The call blocks until the transfer ends or the time-out passes.
Result<CloudHttpClient::Response> CloudHttpClient::send(std::string_view method, const std::string& url,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        const std::optional<std::string>& body,
                                                        std::chrono::milliseconds timeout) {
  CURL* c = curl_of(handle_);
  // A reset keeps the handle's open connections; every option of the last request goes.
  curl_easy_reset(c);
  // libcurl uses the list without copying it, so its owner has to live until the transfer is over;
  // the owner then frees it on each return path.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, curl_slist_free_all);
  // "Expect:" stops libcurl from waiting for a "100 Continue" before a large body.
  for (const auto& line : headers) list.reset(curl_slist_append(list.release(), (line.first + ": " + line.second).c_str()));
  list.reset(curl_slist_append(list.release(), "Expect:"));
  if (!list) return fail("Could not build the request headers.");

  Response response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string verb(method);
  // The chain stops at the first option libcurl refuses, and nothing is sent then.
  // CURLOPT_PATH_AS_IS keeps libcurl from resolving dot segments in the path, and CURLOPT_NOSIGNAL
  // keeps time-outs from using signals, which matters in a program with several threads.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &response) == CURLE_OK;
  // CURLOPT_POSTFIELDS keeps a pointer and makes no copy, so the body must stay alive through the
  // transfer. The explicit size lets it hold zero bytes, and the custom verb set above still
  // replaces the POST this option implies.
  if (ok && body)
    ok = curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK;
  if (!ok) return fail("Could not configure the HTTP request.");
  const CURLcode rc = curl_easy_perform(c);
  // A transfer stopped by collect_body still counts as an answer if its status is known. A status
  // of 0 means none was received, so that case is a failure.
  if (rc == CURLE_WRITE_ERROR && response.body_over_bound) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status != 0) return response;
    return fail("reply body over the " + std::string(kMaxReplyText) + " bound");
  }
  // The buffer starts zeroed, so a non-empty first byte means libcurl wrote a specific reason;
  // otherwise its general text for the code is used.
  if (rc != CURLE_OK) return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Takes the client released last. The lock is dropped before a new client is created, so other
// threads do not wait for that.
Result<std::unique_ptr<CloudHttpClient>> CloudClientPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto client = std::move(idle_.back());
      idle_.pop_back();
      return client;
    }
  }
  return CloudHttpClient::create(timeouts_);
}

void CloudClientPool::release(std::unique_ptr<CloudHttpClient> client) {
  std::lock_guard lock(mutex_);
  // A null client is ignored. When four are already idle the client is not stored and is destroyed
  // with the parameter, which closes its connections.
  if (client && idle_.size() < kMaxIdle) idle_.push_back(std::move(client));
}

// ---- Requests -------------------------------------------------------------------------------

bool is_permanent_sync_message(std::string_view message) {
  // Compares beginnings only, so a reply body after the status does not matter:
  // "node.update_terminal failed with status 404 Not Found: gone" is permanent, while the same
  // event with status 500 is retried. The prefixes must stay in step with the texts of sync_event
  // and local_sync_response_error, or rows would be retried or given up wrongly.
  return message.starts_with("No sync handler") ||
         message.starts_with("node.update_terminal failed with status 404 Not Found") ||
         message.starts_with("commit_graph.git_sync_ingest failed with status 404 Not Found");
}

std::string encode_path_segment(std::string_view segment) {
  // The path percent-encode set, "/" and "%", and a few characters some servers read as separators.
  constexpr std::string_view kEncoded = " \"#<>?`{}/%\\^|[]";
  // Dots are not in the encoded set, so the loop would let these two through, and a server could
  // read them as path navigation.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Bytes are taken as unsigned because a negative value would index outside kHex. For "/" (0x2F)
  // the high half is 2 and the low half 15, giving "%2F". An id that already contains "%2F"
  // becomes "%252F", so it decodes back to itself.
  for (unsigned char c : segment) {
    if (c < 0x20 || c >= 0x7F || kEncoded.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string local_sync_response_error(std::string_view label, long status, std::string_view body) {
  std::string_view reason = common::http_reason_phrase(status);
  std::string message = std::string(label) + " failed with status " + std::to_string(status) + " " +
                        std::string(reason.empty() ? "<unknown status code>" : reason);
  // Decoded first, so that trimming and cutting work on valid UTF-8. The string must outlive
  // trimmed, which is a view into it. For "insight.upsert", 404 and the body " gone " the message
  // is "insight.upsert failed with status 404 Not Found: gone".
  const std::string text = common::utf8::decode_lossy(body);
  const std::string_view trimmed = common::utf8::trim(text);
  if (!trimmed.empty()) message += ": " + std::string(common::utf8::truncate_chars(trimmed, kErrorBodyChars));
  return message;
}

// Picks the request by entity type, then by event type. The payload is parsed only in branches
// that use it, so a deletion such as "workspace.delete" goes out whatever its payload holds, and a
// payload that fails to parse ends the call before anything is sent.
std::expected<std::optional<Json>, SyncFailure> sync_event(CloudHttpClient& client, std::string_view auth_token,
                                                           std::string_view server_base_url,
                                                           const db::LocalSyncEventRow& row) {
  const std::string& entity = row.entity_type;
  const std::string& event = row.event_type;
  const std::string& id = row.entity_id;
  const std::string no_handler = "No sync handler for " + entity + " " + event;
  const std::string authorization = "Bearer " + std::string(auth_token);
  const std::string& key = row.idempotency_key;
  auto invalid_header = [&] {
    // The flag is set by hand because this wording matches none of the permanent prefixes; the
    // same token or key would be refused again.
    return std::unexpected(SyncFailure{event + " has an invalid header value", /*permanent=*/true});
  };
// The row's payload parsed as `body`, or the JSON reader's text as the call's failure.
#define QB_PARSE_PAYLOAD(body)                                        \
  auto body##_parsed = common::parse_json(row.payload_json);          \
  if (!body##_parsed) return failure(std::move(body##_parsed).error()); \
  const Json& body = *body##_parsed
  // Tests both header values before any traffic. Tag removal calls exchange directly and so makes
  // these tests itself.
  auto send = [&](Request request) -> Outcome {
    if (!is_valid_header_value(authorization) || !is_valid_header_value(key)) return invalid_header();
    return exchange(client, row, server_base_url, request, authorization, key);
  };
  // Insight and commit graph rows use this for their path: the workspace id when there is one,
  // otherwise the entity id.
  const std::string workspace_or_entity =
      row.workspace_id && !row.workspace_id->empty() ? *row.workspace_id : id;

  if (entity == "workspace") {
    if (event == "workspace.delete") return send({"DELETE", segments({"workspaces", id}), std::nullopt, true, false});
    // Unknown events are turned away before the payload is parsed; otherwise a bad payload would
    // hide the permanent "No sync handler" failure behind a parse error that is retried.
    if (event != "workspace.create" && event != "workspace.update" && event != "workspace.bootstrap")
      return failure(no_handler);
    QB_PARSE_PAYLOAD(body);
    if (event == "workspace.create") return send({"POST", "/workspaces", common::to_compact(body), false, true});
    if (event == "workspace.update") return send({"PATCH", segments({"workspaces", id}), common::to_compact(body), false, true});
    return send({"POST", segments({"workspaces", id}) + "/sync/bootstrap", common::to_compact(body), false, true});
  }

  if (entity == "thread" && (event == "thread.create" || event == "thread.delete")) {
    // An empty id counts as missing, since it would leave an empty segment in the path, as in
    // "/workspaces//threads".
    if (!row.workspace_id || row.workspace_id->empty()) return failure(event + " event is missing workspace id");
    if (event == "thread.delete")
      return send({"DELETE", segments({"workspaces", *row.workspace_id, "threads", id}), std::nullopt, true, true});
    QB_PARSE_PAYLOAD(body);
    return send({"POST", segments({"workspaces", *row.workspace_id, "threads"}), common::to_compact(body), false, true});
  }

  if (entity == "thread_conversion" && event == "thread.convert_subgraph") {
    if (!row.workspace_id) return failure("thread conversion event is missing workspace_id");
    QB_PARSE_PAYLOAD(body);
    return send({"POST", segments({"workspaces", *row.workspace_id, "threads", "convert-subgraph"}),
                 common::to_compact(body), false, false});
  }

  if (entity == "node") {
    if (event == "node.delete") return send({"DELETE", segments({"messages", id, "branch"}), std::nullopt, true, false});
    if (event == "node.collapsed.set") {
      QB_PARSE_PAYLOAD(body);
      return send({"PATCH", segments({"messages", id}), common::to_compact(body), false, true});
    }
    if (event == "node.update_terminal") {
      QB_PARSE_PAYLOAD(body);
      // A payload holding both messages goes to the local pair endpoint; with one or neither it
      // goes to plain finalize.
      const bool local_pair = member(body, "userMessage") && member(body, "assistantMessage");
      return send({"POST", local_pair ? "/stream/finalize-local-pair" : "/stream/finalize", common::to_compact(body),
                   false, true});
    }
    if (event == "node.tags.add" || event == "node.tags.remove") {
      QB_PARSE_PAYLOAD(body);
      const Json* tags = member(body, "tags");
      if (!tags || !tags->is_array()) return failure(event + " payload is missing tags");
      // Only the tags are sent on; other members of the payload stay behind.
      if (event == "node.tags.add")
        return send({"POST", segments({"messages", id, "tags"}), common::to_compact(Json{{"tags", *tags}}), false, true});
      // Checked once for the whole loop. With an empty tag list nothing is sent and the row
      // succeeds.
      if (!is_valid_header_value(authorization)) return invalid_header();
      for (const Json& tag : *tags) {
        if (!tag.is_string()) continue;
        const std::string& name = tag.get_ref<const std::string&>();
        // Each removal needs its own key, or the server could take the second for a repeat of the
        // first: key "k1" with tags "x" and "y" gives "k1:x" and "k1:y".
        const std::string tag_key = key + ":" + name;
        if (!is_valid_header_value(tag_key)) return invalid_header();
        // A 404 counts as success, so a retry that starts again from the first tag gets past those
        // already removed.
        auto removed = exchange(client, row, server_base_url,
                                {"DELETE", segments({"messages", id, "tags", name}), std::nullopt, true, false},
                                authorization, tag_key);
        // The first failure ends the loop; tags after it are not sent in this call.
        if (!removed) return removed;
      }
      return std::optional<Json>();
    }
    if (event.starts_with("node.highlight.")) {
      QB_PARSE_PAYLOAD(body);
      const Json* highlight = member(body, "id");
      if (!highlight || !highlight->is_string()) return failure(event + " payload is missing id");
      const std::string& highlight_id = highlight->get_ref<const std::string&>();
      // The add and update bodies are rebuilt from named members, so anything else in the payload
      // is not sent.
      if (event == "node.highlight.add")
        return send({"POST", segments({"messages", id, "highlights"}),
                     common::to_compact(Json{{"color", member_or_null(body, "color")},
                                             {"id", highlight_id},
                                             {"range", member_or_null(body, "range")}}),
                     false, true});
      if (event == "node.highlight.update")
        return send({"PATCH", segments({"messages", id, "highlights", highlight_id}),
                     common::to_compact(Json{{"color", member_or_null(body, "color")}}), false, true});
      if (event == "node.highlight.delete")
        return send({"DELETE", segments({"messages", id, "highlights", highlight_id}), std::nullopt, true, true});
      // Shorter than the shared text, but it keeps the "No sync handler" beginning that makes the
      // failure permanent.
      return failure("No sync handler for " + event);
    }
    return failure(no_handler);
  }

  if (entity == "insight" && (event == "insight.upsert" || event == "insight.dismiss")) {
    QB_PARSE_PAYLOAD(body);
    return send({"POST", segments({"workspaces", workspace_or_entity}) + "/insights/sync", common::to_compact(body),
                 false, false});
  }

  // A 404 on this event gives the row up, since its message matches a permanent prefix.
  if (entity == "commit_graph" && event == "commit_graph.git_sync_ingest") {
    QB_PARSE_PAYLOAD(body);
    return send({"POST", segments({"workspaces", workspace_or_entity}) + "/git-sync/ingest", common::to_compact(body),
                 false, false});
  }
  // Reached by unknown entity types and by known ones whose event no branch above accepts, such as
  // a thread event other than create or delete.
  return failure(no_handler);
#undef QB_PARSE_PAYLOAD
}

}  // namespace cloud_sync
