/*
 * Turns the arguments of one tool call into an artifact record, stores it in the calling run's
 * node and reports it to the front end and the agent. The handler first makes the checks that can
 * refuse the call, then copies a local file and builds the record around that copy, and last
 * changes the node in one write transaction. The small helpers read arguments that have two
 * spellings and derive MIME type, kind and file name from the path. The copy is made before the
 * transaction and the event goes out after it, so a failed write announces nothing even though the
 * copy was already made.
 */
#include "mcp/output_tools.h"

#include <array>
#include <utility>

#include "agents/emit.h"
#include "common/ascii_case.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "db/nodes/nodes.h"
#include "db/payload/artifacts.h"
#include "db/store.h"
#include "mcp/artifact_files.h"
#include "mcp/stored_paths.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Counts the file's bytes before encoding. Base64 adds a third, so a full 2,000,000 bytes become a
// data URL of about 2.67 million characters inside the node's payload.
constexpr size_t kMaxThumbnailBytes = 2'000'000;
// The values accepted for the "kind" argument, compared exactly. "screenshot" can come only from
// that argument, since kind_from_mime never returns it.
constexpr std::array<std::string_view, 8> kKinds = {"image", "screenshot", "pdf", "html", "text", "video", "audio", "file"};
// Keys are lower case and have no dot, because mime_from_path strips and lowers the extension
// before comparing; a key with a capital would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeByExtension = {{
    {"md", "text/plain"},        {"txt", "text/plain"},      {"log", "text/plain"},       {"htm", "text/html"},
    {"html", "text/html"},       {"json", "application/json"}, {"pdf", "application/pdf"}, {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},        {"svg", "image/svg+xml"},
    {"webp", "image/webp"},      {"mp4", "video/mp4"},       {"webm", "video/webm"},      {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
}};

// Tries the second spelling only when the first yields nothing, so a call that gives both gets the
// first. An empty b means the argument has one spelling.
std::optional<std::string> first_text(const Arguments& arguments, std::string_view a, std::string_view b = {}) {
  if (auto value = read_arg_string(arguments, a)) return value;
  return b.empty() ? std::nullopt : read_arg_string(arguments, b);
}
// The test is on presence, not on the flag itself: an explicit false under the first spelling is
// returned and does not fall through to the second.
std::optional<bool> first_flag(const Arguments& arguments, std::string_view a, std::string_view b = {}) {
  if (auto value = read_arg_flag(arguments, a)) return value;
  return b.empty() ? std::nullopt : read_arg_flag(arguments, b);
}
// As with the flags, a given 0 is a value and ends the search.
std::optional<uint64_t> first_count(const Arguments& arguments, std::string_view a, std::string_view b = {}) {
  if (auto value = read_arg_u64(arguments, a)) return value;
  return b.empty() ? std::nullopt : read_arg_u64(arguments, b);
}

// Looks at the last extension only: "Report.PDF" gives ".PDF", then "pdf", then "application/pdf",
// while "logs.tar.gz" is looked up as "gz" and gets the fallback. The size test covers a name
// without extension and one ending in a bare dot.
std::string mime_from_path(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2 || !common::utf8::is_valid(extension)) return "application/octet-stream";
  extension = common::ascii_lower(std::string_view(extension).substr(1));
  for (const auto& [ext, mime] : kMimeByExtension)
    if (extension == ext) return std::string(mime);
  return "application/octet-stream";
}

// "text/html" has to be tested before the "text/" prefix, which would also match it. Equality
// means that "text/html; charset=utf-8" misses the html case and becomes "text".
// "application/json" has no case of its own and ends as "file".
std::string kind_from_mime(std::string_view mime) {
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("video/")) return "video";
  if (mime.starts_with("audio/")) return "audio";
  if (mime == "text/html") return "html";
  if (mime == "application/pdf") return "pdf";
  if (mime.starts_with("text/")) return "text";
  return "file";
}

// "out/chart.png" gives "chart.png"; "out/" ends in a separator, has an empty last component and
// gives none.
std::optional<std::string> valid_last_component(const std::string& path) {
  std::string last = fs::path(path).filename().string();
  if (last.empty() || !common::utf8::is_valid(last)) return std::nullopt;
  return last;
}

// "data:{mime};base64,{bytes}" of a regular file of at most 2,000,000 bytes; none on any failure.
std::optional<std::string> data_url(const fs::path& file, const std::string& mime) {
  auto bytes = common::read_regular_file_bounded(file, kMaxThumbnailBytes);
  if (!bytes) return std::nullopt;
  std::string url = "data:" + mime + ";base64,";
  common::base64::append_encoded(url, *bytes);
  return url;
}

// What the agent sees of the stored record: everything but the thumbnail's data.
Json reply_record(Json record) {
  // Only "url" is removed, so the agent still sees the thumbnail's width and height. The URL can
  // hold a whole encoded image, which would otherwise come back as tool text.
  if (auto thumbnail = record.find("thumbnail"); thumbnail != record.end() && thumbnail->is_object())
    thumbnail->erase("url");
  return record;
}

// Identity, payload, workspace and the presence of a path or URL are checked before anything is
// copied, so those refusals leave no file behind. Keep new argument checks above the copy for the
// same reason.
ToolOutcome show_output(const ToolCall& call) {
  const Arguments& args = call.arguments;
  // 1. The node is the calling run's own.
  const std::string node_id = call.caller.node_id;
  const std::optional<std::string> named = first_text(args, "node_id", "nodeId");
  // Without a node for the caller, a "node_id" argument is no substitute: it is refused as a
  // mismatch, and only a call that named none hears that the node could not be inferred.
  if (node_id.empty()) {
    if (!named) return tool_error(kInvalidParams, "current assistant node could not be inferred");
    return tool_error(kInvalidParams, "node_id does not match the calling agent run");
  }
  if (named && *named != node_id) return tool_error(kInvalidParams, "node_id does not match the calling agent run");

  db::Store* store = call.context.store.get();
  if (!store) return tool_error(kTemplateOrOutputFailed, "the local store is not open");
  // 2. The payload, read once here for its checks; the write below reads it again.
  auto stored = store->read([&](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, node_id); });
  // Two layers are unpacked here: the result fails when the store does, and its optional is empty
  // when there is no such node, which is the caller's error and has another code.
  if (!stored) return tool_error(kTemplateOrOutputFailed, stored.error());
  if (!*stored) return tool_error(kInvalidParams, "Unknown local node " + node_id);
  auto payload = common::parse_json(**stored);
  if (!payload) return tool_error(kTemplateOrOutputFailed, "Failed to parse local node payload: " + payload.error());

  // 3. The workspace: the payload's, else the calling run's.
  std::optional<std::string> workspace_id;
  if (payload->is_object()) {
    auto member = payload->find("workspaceId");
    // The second spelling is consulted only when the first key is missing. With "workspaceId":
    // null and "workspace_id": "w1", the null is found, is not a string, and the run's own
    // workspace is used instead of "w1".
    if (member == payload->end()) member = payload->find("workspace_id");
    if (member != payload->end() && member->is_string()) workspace_id = member->get<std::string>();
  }
  if (!workspace_id) {
    auto own = get_workspace_id(call);
    if (!own) return tool_error(kInvalidParams, "workspace_id could not be inferred for node");
    workspace_id = std::move(*own);
  }

  // 4-10. What the record says.
  const std::optional<std::string> path = read_arg_string(args, "path");
  const std::optional<std::string> url = read_arg_string(args, "url");
  if (!path && !url) return tool_error(kInvalidParams, "path or url is required");
  // The extension is consulted for a path only. A call with just a "url" and no MIME type
  // therefore becomes "application/octet-stream", of kind "file", and its URL is not used as a
  // thumbnail, whatever it ends in.
  const std::string mime = first_text(args, "mime_type", "mimeType").value_or(path ? mime_from_path(*path) : "application/octet-stream");
  std::string kind = kind_from_mime(mime);
  // An unknown kind is ignored rather than refused; the one derived from the MIME type stands.
  if (auto asked = read_arg_string(args, "kind"); asked && std::find(kKinds.begin(), kKinds.end(), *asked) != kKinds.end())
    kind = *asked;
  // Without an "id" each call gets a fresh UUID behind the node id, so showing the same file twice
  // gives two ids.
  const std::string artifact_id = read_arg_string(args, "id").value_or(node_id + ":artifact:" + common::new_uuid_v4());
  const std::optional<std::string> last_component = path ? valid_last_component(*path) : std::nullopt;
  const std::optional<std::string> filename = first_text(args, "filename") ? first_text(args, "filename") : last_component;
  // For "out/chart.png" with neither title nor filename both become "chart.png". A URL alone has
  // no filename, so its title falls back to the kind.
  const std::string title = first_text(args, "title").value_or(filename.value_or(kind));
  const bool public_safe = first_flag(args, "public_safe", "publicSafe").value_or(false);

  // 11. The durable copy of a file of the run's own.
  std::optional<std::string> storage_path;
  std::optional<std::string> inline_url;
  std::optional<uint64_t> size_bytes = first_count(args, "size_bytes", "sizeBytes");
  if (path) {
    auto worktree = run_worktree(*store, node_id);
    if (!worktree) return tool_error(kTemplateOrOutputFailed, worktree.error());
    // A run may have no worktree; then the artifacts folder is the one allowed place.
    std::vector<fs::path> allowed{artifact_folder(call.app, node_id)};
    if (*worktree) allowed.push_back(**worktree);
    auto source = open_artifact_source(*path, *worktree, allowed);
    if (!source) return tool_error(kTemplateOrOutputFailed, source.error());
    auto copy = durable_artifact_path(call.app, node_id, artifact_id, *source, filename);
    if (!copy) return tool_error(kTemplateOrOutputFailed, copy.error());
    // JSON text must be UTF-8 but a path's bytes need not be. For a path with invalid bytes the
    // recorded text differs from the name on disk.
    storage_path = common::utf8::decode_lossy(copy->string());
    // Reads the durable copy, not the agent's file. An image over the limit just leaves this
    // empty; the call goes on.
    if (mime.starts_with("image/")) inline_url = data_url(*copy, mime);
    // 12. Its size, unless the agent gave one.
    std::error_code ec;
    if (!size_bytes)
      if (const uintmax_t size = fs::file_size(*copy, ec); !ec) size_bytes = size;
  }
  // 13-15.
  std::optional<std::string> thumbnail_url = first_text(args, "thumbnail_url", "thumbnailUrl");
  // The agent's own thumbnail wins, then the data URL of the copy, then the image's "url". A
  // 3,000,000-byte PNG given by path alone ends with no thumbnail.
  if (!thumbnail_url) thumbnail_url = inline_url;
  if (!thumbnail_url && url && mime.starts_with("image/")) thumbnail_url = url;
  // Depends on the URL alone: with both a path and a web URL the backend is "remote", and
  // "storage" still carries the copy's path.
  const std::string backend = !url ? "local" : url->starts_with("data:") ? "inline" : "remote";
  const std::optional<bool> primary = first_flag(args, "isPrimary", "is_primary");
  const std::optional<uint64_t> width = read_arg_u64(args, "width");
  const std::optional<uint64_t> height = read_arg_u64(args, "height");

  // 16. The record.
  Json storage{{"backend", backend}};
  if (storage_path) storage["path"] = *storage_path;
  if (url) storage["url"] = *url;
  Json record{{"id", artifact_id},
              {"nodeId", node_id},
              {"role", "output"},
              {"kind", kind},
              {"mimeType", mime},
              {"title", title},
              {"storage", std::move(storage)},
              {"publicSafe", public_safe},
              {"source", first_text(args, "source").value_or("agent_file")},
              {"createdAt", mcp_timestamp_string()}};
  // Optional members are left out when not given, rather than written as null; the thumbnail's
  // width and height below are the exception.
  if (auto caption = first_text(args, "caption")) record["caption"] = *caption;
  if (filename) record["filename"] = *filename;
  if (width) record["width"] = *width;
  if (height) record["height"] = *height;
  if (size_bytes) record["sizeBytes"] = *size_bytes;
  if (primary) record["isPrimary"] = *primary;
  if (auto commit = first_text(args, "source_commit_sha", "sourceCommitSha")) record["sourceCommitSha"] = *commit;
  if (thumbnail_url)
    record["thumbnail"] = Json{{"url", *thumbnail_url},
                               {"width", width ? Json(*width) : Json(nullptr)},
                               {"height", height ? Json(*height) : Json(nullptr)}};

  // 17-18. Read, change and write the node in one store write: nothing written meanwhile is lost.
  struct Failure {
    int64_t code;
    std::string message;
  };
  // Carries the error code out of the callback, whose returned failure holds only text. If it is
  // still empty after a failed write, the error came from the store itself.
  std::optional<Failure> failure;
  Json stored_record;
  auto written = store->write([&](db::Tx& tx) -> Status {
    auto current = TRY(db::nodes::get_local_node_payload(tx, node_id));
    // Checked a second time because the node can disappear between the earlier read and this
    // transaction.
    if (!current) {
      failure = Failure{kInvalidParams, "Unknown local node " + node_id};
      return fail(failure->message);
    }
    auto fresh = common::parse_json(*current);
    if (!fresh) {
      failure = Failure{kTemplateOrOutputFailed, "Failed to parse local node payload: " + fresh.error()};
      return fail(failure->message);
    }
    if (!fresh->is_object()) *fresh = Json::object();
    // Indexing creates a missing member as null, which the next line turns into an object. It
    // needs the object check above, since a string key cannot index an array or a string.
    Json& execution = (*fresh)["execution_data"];
    if (!execution.is_object()) execution = Json::object();
    // The returned list is also set as the payload's top-level "artifacts" in this same write, so
    // the two places change together.
    auto upserted = artifacts::upsert_artifact_in_execution_data(execution, record);
    (*fresh)["artifacts"] = std::move(upserted.artifacts);
    (*fresh)["updatedAt"] = mcp_timestamp_string();
    // The event and the reply use the record as the upsert returned it, not the one built above.
    stored_record = std::move(upserted.stored);
    // The workspace is the one found in the earlier read; the fresh payload is not asked again.
    return db::nodes::upsert_local_node(tx, node_id, *workspace_id, common::to_compact(*fresh));
  });
  if (!written) {
    if (failure) return tool_error(failure->code, failure->message);
    return tool_error(kTemplateOrOutputFailed, written.error());
  }

  // 19-20. Announced once stored; the agent's reply leaves out the thumbnail's data.
  agents::apply_and_emit_agent_event(call.app, agents::RunDeps{call.context.store, call.context.registry, nullptr}, node_id,
                                     Json{{"type", "artifact_registered"}, {"artifact", stored_record}});
  // The event above was built from a copy that keeps the thumbnail's URL, so the record may be
  // moved only here, after it.
  return tool_text_result(common::to_pretty(Json{{"artifact", reply_record(std::move(stored_record))}, {"shown", true}}));
}

}  // namespace

// Added as blocking because the handler reads files and waits for the store before it returns.
void register_output_tools(ToolTable& table) { table.add_blocking("show_output", show_output); }

}  // namespace mcp
