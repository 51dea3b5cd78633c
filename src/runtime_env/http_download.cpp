#include "runtime_env/http_download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/http_status.h"

namespace managed_runtime {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  bool body_started = false;
  long refused_status = 0;     // a final status outside 2xx seen at the first body byte
  std::optional<std::string> sink_error;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->body_started) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->refused_status = status;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body_started = true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<uint64_t> declared;
  if (length >= 0) declared = static_cast<uint64_t>(length);
  auto handled = (*t->sink)(std::string_view(data, n), declared);
  if (!handled) {
    t->sink_error = handled.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

std::string http_status_text(long status) {
  std::string text = std::to_string(status);
  auto reason = common::http_reason_phrase(status);
  if (!reason.empty()) text += " " + std::string(reason);
  return text;
}

}  // namespace

Status http_get(const std::string& url, const BodySink& sink, std::chrono::seconds timeout) {
  init_curl_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("Could not build download client: libcurl could not start a transfer");
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool options_ok =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadReadSize)) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (!options_ok) return fail("Could not build download client: " + std::string(error_buffer));

  CURLcode rc = curl_easy_perform(c);
  if (t.sink_error) return fail(*t.sink_error);
  if (t.refused_status) return fail("Download failed for " + url + ": HTTP " + http_status_text(t.refused_status));
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    if (t.body_started) return fail("Download read failed: " + detail);
    return fail("Download failed for " + url + ": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("Download failed for " + url + ": HTTP " + http_status_text(status));
  return {};
}


}  // namespace managed_runtime
