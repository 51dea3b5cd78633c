// One blocking HTTP GET of a runtime archive into an open file, through libcurl: http and https
// only (redirects too, at most five of them), 600 seconds for the whole transfer, no request
// headers of our own, and the body handed over in reads of at most 65,536 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace managed_runtime {

inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr size_t kDownloadReadSize = 65536;
inline constexpr long kMaxRedirects = 5;

// Called once per read of the body with its bytes and the declared length (none without one).
// Returning an error ends the download with that error.
using BodySink = std::function<Status(std::string_view bytes, std::optional<uint64_t> declared_length)>;

// Fetches url. Errors: "Could not build download client: {}", "Download failed for {url}: {client's
// text}" (transport, refused scheme, too many redirects), "Download failed for {url}: HTTP {code}
// {reason}" for a final status outside 200..299, "Download read failed: {}" when the transfer breaks
// after the body began, or the sink's own error.
Status http_get(const std::string& url, const BodySink& sink, std::chrono::seconds timeout = kDownloadTimeout);

}  // namespace managed_runtime
