// quillbay-runtime-archive: the packing tool's helper, so that published digests come from the same
// unpack and fingerprint code that verifies installs.
//
//   quillbay-runtime-archive version COMPONENT
//       prints the component's pinned version from the embedded manifest
//   quillbay-runtime-archive pack TREE ARCHIVE
//       writes TREE as a reproducible .tar.gz (same bytes on every run)
//   quillbay-runtime-archive sha256 FILE
//       prints the file's SHA-256
//   quillbay-runtime-archive digests COMPONENT ARCHIVE
//       prints "<sha256> <treeSha256>": the archive's SHA-256, and the fingerprint of the tree it
//       unpacks to (unpacked beside ARCHIVE into a temporary folder, required files checked)
//   quillbay-runtime-archive manifest OUT BASE_URL COMPONENT=SHA256:TREESHA256...
//       writes the runtime manifest for the given components ("url" = BASE_URL/archive name)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/json.h"
#include "common/os_error.h"
#include "runtime_env/managed_runtime.h"
#include "runtime_env/runtime_archive.h"
#include "runtime_env/runtime_manifest.h"
#include "runtime_env/sha256.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillbay-runtime-archive version COMPONENT\n"
               "       quillbay-runtime-archive pack TREE ARCHIVE\n"
               "       quillbay-runtime-archive sha256 FILE\n"
               "       quillbay-runtime-archive digests COMPONENT ARCHIVE\n"
               "       quillbay-runtime-archive manifest OUT BASE_URL COMPONENT=SHA256:TREESHA256...\n");
  // Exit status 2 marks a command line that could not be understood; failed() returns 1 for a
  // command that ran and did not succeed.
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Streams the file through the hasher one buffer at a time, so memory use stays at 1 MiB whatever
// the archive's size. An empty file is not an error: it yields the digest of zero bytes.
Result<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Could not open " + path.string() + ": " + common::last_os_error_text());
  managed_runtime::Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt read() before any data arrives; nothing was consumed, so the same
    // read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is taken before close(), which may overwrite errno.
      std::string error = common::last_os_error_text();
      ::close(fd);
      return fail("Could not read " + path.string() + ": " + error);
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hasher.hex_digest();
}

// For component "opencode" at version "1.2.3" this gives "quillbay-runtime-opencode-1.2.3-", then
// the platform key and ".tar.gz". The pack command does not apply this name, so an archive must be
// published under it for the manifest's URL to match.
std::string archive_name(std::string_view component, std::string_view version) {
  return "quillbay-runtime-" + std::string(component) + "-" + std::string(version) + "-" +
         std::string(managed_runtime::kPlatformKey) + ".tar.gz";
}

Result<std::string> pinned_version(std::string_view component) {
  const managed_runtime::RuntimeManifest* manifest = TRY(managed_runtime::process_manifest());
  return TRY(managed_runtime::component_spec(*manifest, component))->version;
}

Result<std::string> digests(std::string_view component, const fs::path& archive) {
  std::string sha = TRY(file_sha256(archive));
  // A bare file name has an empty parent path, so the path is made absolute first and the folder
  // lands in the current directory.
  fs::path parent = fs::absolute(archive).parent_path();
  // mkdtemp() replaces the six X characters in place, which is why the pattern is a mutable string
  // and staging is set only after the call.
  std::string pattern = (parent / ".unpack-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) return fail("Could not create a folder in " + parent.string());
  fs::path staging = pattern;
  // The steps run inside a lambda so that an early return from TRY leaves only the lambda. Control
  // then still reaches remove_all below, and the staging folder is cleared on failure as well as
  // success.
  auto tree = [&]() -> Result<std::string> {
    TRY(runtime_archive::unpack_runtime_archive_file(archive, staging));
    TRY(managed_runtime::validate_component_install(component, staging));
    return runtime_archive::install_tree_sha256(staging, {});
  }();
  // With an error code passed in, a failed cleanup neither throws nor changes the result.
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!tree) return fail(tree.error());
  return sha + " " + *tree;
}

Status write_manifest(const fs::path& out, const std::string& base_url, const std::vector<std::string>& entries) {
  common::OrderedJson components = common::OrderedJson::object();
  for (const std::string& entry : entries) {
    // The colon is searched for from the equals sign onward. In "opencode=ab:cd", eq is 8 and
    // colon is 11, so the digest is the 2 characters from 9 and the tree digest starts at 12.
    // Neither digest is checked for length or hex form.
    size_t eq = entry.find('='), colon = entry.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos) return fail("Bad manifest entry: " + entry);
    std::string component = entry.substr(0, eq);
    // The version comes from the embedded manifest, not the command line, so a component it can't
    // resolve ends the run with an error.
    std::string version = TRY(pinned_version(component));
    common::OrderedJson archive;
    archive["url"] = base_url + "/" + archive_name(component, version);
    archive["sha256"] = entry.substr(eq + 1, colon - eq - 1);
    archive["treeSha256"] = entry.substr(colon + 1);
    common::OrderedJson spec;
    spec["version"] = version;
    // This value is a literal, independent of the pinned version above, and has to be updated by
    // hand.
    if (component == "opencode") spec["bundledRipgrepVersion"] = "15.1.0";
    spec["platforms"] = common::OrderedJson::object();
    // Each component gets a single platform entry, the one for this build's platform key.
    spec["platforms"][std::string(managed_runtime::kPlatformKey)] = archive;
    components[component] = spec;
  }
  common::OrderedJson manifest;
  manifest["schema"] = 1;
  manifest["releaseBase"] = base_url;
  manifest["components"] = components;
  // Reached only once every entry has parsed, so a bad entry leaves an existing output file
  // untouched.
  return common::write_file_atomically(out, common::to_pretty(manifest) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  // The sizes compared here and below include the command word itself. A known command with the
  // wrong number of arguments matches no branch and ends in usage().
  if (cmd == "version" && args.size() == 2) {
    auto version = pinned_version(args[1]);
    if (!version) return failed(version.error());
    std::printf("%s\n", version->c_str());
    return 0;
  }
  if (cmd == "pack" && args.size() == 3) {
    auto packed = runtime_archive::write_reproducible_archive(args[1], args[2]);
    return packed ? 0 : failed(packed.error());
  }
  if (cmd == "sha256" && args.size() == 2) {
    auto sha = file_sha256(args[1]);
    if (!sha) return failed(sha.error());
    std::printf("%s\n", sha->c_str());
    return 0;
  }
  if (cmd == "digests" && args.size() == 3) {
    auto both = digests(args[1], args[2]);
    if (!both) return failed(both.error());
    std::printf("%s\n", both->c_str());
    return 0;
  }
  // Three arguments are enough, so a call without entries writes a manifest whose components
  // object is empty.
  if (cmd == "manifest" && args.size() >= 3) {
    auto written = write_manifest(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    return written ? 0 : failed(written.error());
  }
  return usage();
}
