// The application's fixed configuration: identity, the one window, the page's content-security
// policy, the asset scope, the plugins' settings and the grants of the page's plugin commands.
// Everything here is fixed when the program is built; nothing is read from disk or environment.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace app_config {

// Identity.
inline constexpr std::string_view kProductName = "Quillbay";
inline constexpr std::string_view kIdentifier = "com.quillbay.quillbay";
// The version declared once, by the build (CMake project()).
inline constexpr std::string_view kVersion = QB_VERSION;
inline constexpr std::string_view kPackageName = "Quillbay";
inline constexpr std::string_view kPackageShortName = "quillbay";
inline constexpr std::string_view kPackageDescription = "Quillbay - AI-powered development workspace";
inline constexpr std::string_view kPackageAuthors = "you";

// The schemes of our own that stand in for the web-view shell's origins: the page is served from
// "quillbay-app://localhost/", files of the asset scope from "quillbay-asset://localhost/<path>".
inline constexpr std::string_view kPageScheme = "quillbay-app";
inline constexpr std::string_view kPageOrigin = "quillbay-app://localhost";
inline constexpr std::string_view kAssetScheme = "quillbay-asset";
// The link scheme routed to the application.
inline constexpr std::string_view kLinkScheme = "quillbay";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};
// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part).
Result<SemVer> parse_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Quillbay";
  int width = 800;
  int height = 600;
  bool maximized = true;
  bool devtools = false;
};

// The policy's eleven directives, sorted by name, with our scheme origins.
std::span<const std::pair<std::string_view, std::string_view>> csp_directives();
// The Content-Security-Policy header text: each directive with its sources, "script-src" extended
// by the given digests, joined with "; ".
std::string csp_header(std::span<const std::string_view> script_digests);

// The asset scope: every file under "$APPDATA/artifacts" and its sub-folders.
inline constexpr std::string_view kAssetScopePattern = "$APPDATA/artifacts/**";
inline constexpr std::string_view kAssetScopeFolder = "artifacts";

// Development server the page is loaded from in a development run.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";

// The updater: its release endpoint and the built-in minisign public key (base64 of the two-line
// minisign key text).
inline constexpr std::string_view kUpdaterEndpoint = "https://releases.quillbay.dev/releases/latest.json";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEM1MERENDY2OEI0M0JBREMKUldUY3VrT0xadFFOeGYxc1lFQWRm"
    "Z1hkQTBHdHcva0VVQ3BRNm4vNVUrOFpyNko2dktoVGgxVVAK";

// Plugin settings by plugin name ("deep-link", "updater").
common::Json plugin_settings();

// One plugin's granted commands. The grants hold for the window "main" and the page's own origin.
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};
const std::vector<PluginGrant>& grants();
inline constexpr std::string_view kGrantedWindow = "main";

// URL patterns the opener may open.
std::span<const std::string_view> opener_url_patterns();
// Programs the page may run through the shell's execute command.
std::span<const std::string_view> execute_programs();

// The whole configuration as one record (built once at start-up).
struct AppConfig {
  std::string product_name;
  std::string identifier;
  SemVer version;
  std::string version_text;
  WindowConfig window;
  std::string dev_url;
  common::Json plugins;
};

// Builds the configuration; fails only when one of its fixed texts does not parse.
Result<AppConfig> build_config();

// Runs fn on a new thread with an 8 MiB stack and waits for it. A thread that cannot start ends
// the process with "unable to create thread with 8MiB stack"; fn throwing is returned as an error.
Result<AppConfig> run_on_large_stack(const std::function<Result<AppConfig>()>& fn);

}  // namespace app_config
