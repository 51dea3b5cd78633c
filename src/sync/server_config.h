// The cloud server's base address, read from QUILLBAY_SERVER_URL at every call (a change takes
// effect at the next operation that needs it). Without a valid address cloud sync is unavailable
// and every cloud operation fails with kCloudSyncUnavailable.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace config {

inline constexpr std::string_view kServerUrlVariable = "QUILLBAY_SERVER_URL";
inline constexpr std::string_view kCloudSyncUnavailable =
    "Cloud sync is unavailable because this Quillbay build has no valid server configured. Use a "
    "cloud-enabled build or configure an absolute QUILLBAY_SERVER_URL and restart Quillbay.";

// Why a candidate address was refused, for callers that log it.
enum class ServerUrlRefusal { invalid, plain_http_to_remote_host };

// The base address as written (trailing "/" and surrounding white space stripped: "/" first, then
// white space, then "/" again), accepted when it is an absolute http or https URL with a host and
// without query or fragment. Bearer tokens and workspace snapshots never cross the network in the
// clear, so plain http is accepted only towards a loopback host (127.0.0.0/8, ::1, "localhost"),
// as both this parser and the HTTP client read the host. raw is the variable's value (none when
// unset or not valid UTF-8).
std::expected<std::string, ServerUrlRefusal> check_server_base_url(std::optional<std::string_view> raw);

// check_server_base_url over $QUILLBAY_SERVER_URL; any refusal is kCloudSyncUnavailable. A plain
// http address to a remote host is logged once per process as "[LOCAL_SYNC]
// event=server_url_refused reason=plain http to a non-loopback host".
Result<std::string> validated_server_base_url();

}  // namespace config
