/*
 * Finds, fetches and installs signed releases of the application. The check tries the configured
 * endpoints, verifies the manifest's signature over its raw bytes and then compares versions; the
 * resulting Update carries the URL and signature that the download needs. The download verifies
 * the release in memory before staging it, and the install verifies the staged bytes again before
 * replacing the running AppImage. Settings supplies the key, endpoints and staging directory to
 * these steps, and failures come back as error results.
 */
#include "shell/updater.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/app_config.h"
#include "common/ids.h"
#include "common/text_forms.h"
#include "shell/minisign.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 1 << 20;
// 1 GiB. A release is held in memory whole while it is verified, so this also bounds that buffer.
constexpr size_t kReleaseLimit = size_t{1} << 30;

struct Body {
  std::string data;
  size_t limit;
  bool too_large = false;
};

// libcurl write callback. Returning fewer bytes than were offered makes curl abort the transfer,
// and too_large lets http_get tell that abort from a network failure. A body of exactly limit
// bytes is still accepted.
size_t on_data(char* ptr, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->data.size() + n > body->limit) {
    body->too_large = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

Result<minisign::PublicKey> key_of(const Settings& s) { return minisign::parse_public_key(s.pubkey); }

Status write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a write that fails only at that point, as on a
  // full disk, is reported too.
  out.close();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// An unset or blank override leaves the configured key in force: a value of two spaces trims to
// empty and counts as unset.
std::string pubkey_in_force(const std::string& configured, const char* env_value) {
  if (!env_value) return configured;
  std::string trimmed(common::trim_ascii_space(env_value));
  return trimmed.empty() ? configured : trimmed;
}

// Missing or wrongly typed entries under "updater" leave here as JSON exceptions, not as a Result.
Settings settings_from_config(const common::Json& plugins, const std::string& current_version,
                              const fs::path& cache_dir) {
  Settings s;
  const auto& u = plugins.at("updater");
  for (const auto& e : u.at("endpoints")) s.endpoints.push_back(e.get<std::string>());
  s.pubkey = pubkey_in_force(u.at("pubkey").get<std::string>(), std::getenv("QUILLBAY_UPDATER_PUBKEY"));
  s.current_version = current_version;
  s.staging_dir = cache_dir / "updates";
  return s;
}

// The signature is left out, so an Update cannot be rebuilt from this JSON for download or
// install.
common::Json to_json(const Update& u) {
  return {{"version", u.version}, {"notes", u.notes}, {"pubDate", u.pub_date}, {"url", u.url}};
}

// Compares numerically, field by field, after dropping one leading "v": "v1.10.0" against "1.9.3"
// compares (1,10,0) with (1,9,3) and is newer. Equal versions are not newer.
Result<bool> is_newer(const std::string& candidate, const std::string& current) {
  auto strip = [](std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; };
  auto a = app_config::parse_version(strip(candidate));
  if (!a) return fail("the release manifest has an invalid version `" + candidate + "`");
  auto b = TRY(app_config::parse_version(strip(current)));
  return std::tie(a->major, a->minor, a->patch) > std::tie(b.major, b.minor, b.patch);
}

Result<std::string> http_get(const std::string& url, size_t max_bytes) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot start an HTTP request");
  Body body{{}, max_bytes};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // Gives up after 60 seconds below one byte per second. There is no limit on total time, so a
  // large release may download slowly.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps curl from using signals for timeouts, which matters in a process with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillbay-updater");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before rc, because the callback's abort also surfaces as a curl write error and would
  // hide the real cause.
  if (body.too_large) return fail("the response from " + url + " is too large");
  if (rc != CURLE_OK) return fail("request to " + url + " failed: " + curl_easy_strerror(rc));
  // curl reports success for HTTP error pages, so the status needs its own test.
  if (status >= 400) return fail("request to " + url + " failed with HTTP status " + std::to_string(status));
  return std::move(body.data);
}

// An empty optional means the manifest was valid but offers nothing newer. Only a failed manifest
// fetch moves on to the next endpoint; once a manifest arrives, its result is final, whether good
// or bad.
Result<std::optional<Update>> check(const Settings& settings) {
  auto key = TRY(key_of(settings));
  std::string last_error = "no update endpoint is configured";
  for (const auto& endpoint : settings.endpoints) {
    auto manifest = http_get(endpoint, kManifestLimit);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    auto signature = http_get(endpoint + ".sig", kManifestLimit);
    if (!signature) return fail("the release manifest has no signature: " + signature.error());
    if (auto ok = minisign::verify(key, *manifest, *signature); !ok)
      return fail("the release manifest was refused: " + ok.error());
    auto json = common::parse_json(*manifest);
    if (!json || !json->is_object()) return fail("the release manifest is not a JSON object");
    Update u;
    // The version, platform entry, url and signature are required, while notes and pub_date
    // default to empty. A value of the wrong type also ends in the catch.
    try {
      u.version = json->at("version").get<std::string>();
      u.notes = json->value("notes", std::string());
      u.pub_date = json->value("pub_date", std::string());
      const auto& platform = json->at("platforms").at(settings.target);
      u.url = platform.at("url").get<std::string>();
      u.signature = platform.at("signature").get<std::string>();
    } catch (const std::exception&) {
      return fail("the release manifest has no release for " + settings.target);
    }
    if (!TRY(is_newer(u.version, settings.current_version))) return std::optional<Update>();
    return std::optional<Update>(std::move(u));
  }
  return fail(last_error);
}

Result<fs::path> download(const Settings& settings, const Update& update) {
  auto key = TRY(key_of(settings));
  auto bytes = TRY(http_get(update.url, kReleaseLimit));
  if (auto ok = minisign::verify(key, bytes, update.signature); !ok)
    return fail("the downloaded release was refused: " + ok.error());
  std::error_code ec;
  fs::create_directories(settings.staging_dir, ec);
  if (ec) return fail("cannot create " + settings.staging_dir.string() + ": " + ec.message());
  std::string name = "quillbay-" + update.version;
  // Path separators become underscores so the name stays a single entry in the staging directory:
  // "a/b" gives "quillbay-a_b".
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  fs::path final_path = settings.staging_dir / name;
  // The unique partial name keeps simultaneous downloads apart, and the rename within one
  // directory means the final name never shows a half-written file.
  fs::path partial = settings.staging_dir / (name + "." + common::new_uuid_v4() + ".part");
  TRY(write_file(partial, bytes));
  fs::rename(partial, final_path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("cannot store the downloaded release");
  }
  return final_path;
}

Status install(const Settings& settings, const Update& update, const fs::path& staged) {
  auto key = TRY(key_of(settings));
  // The bytes verified here are the same ones written below; the staged file is not read a second
  // time.
  auto bytes = TRY(read_file(staged));
  // The staged file is checked again: it may have changed since it was downloaded.
  if (auto ok = minisign::verify(key, bytes, update.signature); !ok)
    return fail("the downloaded release was refused: " + ok.error());
  // The AppImage runtime sets this to the path of the image file. Without it there is no single
  // file to replace, so the call fails but names the verified release.
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage)
    return fail("this installation is managed by the system's package manager; the verified release is at " +
                staged.string());
  fs::path target(appimage);
  fs::path temp = target;
  // The temporary file sits beside the target so that the rename stays on one filesystem and swaps
  // the image in one step. It is made executable before that, so the new image can be started as
  // soon as it appears.
  temp += ".update-" + common::new_uuid_v4();
  TRY(write_file(temp, bytes));
  ::chmod(temp.c_str(), 0755);
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail("cannot replace " + target.string());
  }
  return {};
}

}  // namespace updater
