#include "runtime_env/managed_runtime.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "common/json.h"
#include "common/os_error.h"
#include "process/path_text.h"
#include "runtime_env/components.h"
#include "runtime_env/http_download.h"
#include "runtime_env/runtime_archive.h"
#include "runtime_env/sha256.h"

namespace managed_runtime {

namespace fs = std::filesystem;

namespace {

// ---- Process-wide state ----------------------------------------------------------------------

// Serialises every download and install of the process, whatever the component.
class InstallLock {
 public:
  static InstallLock& instance() {
    static InstallLock lock;
    return lock;
  }
  common::PoisonMutex<int> mutex;
};

// The validation cache: (install directory, normalised expected fingerprint) -> one shared, set-once
// answer. The map's lock is held only to find, insert or remove an entry, never while a fingerprint
// is computed; threads holding the same cell wait for the one computation.
class ValidatedInstalls {
 public:
  struct Cell {
    std::once_flag once;
    Status result;
  };
  using Key = std::pair<std::string, std::string>;

  static ValidatedInstalls& instance() {
    static ValidatedInstalls cache;
    return cache;
  }

  std::shared_ptr<Cell> cell(const Key& key) {
    auto map = entries.lock();
    if (!map) return nullptr;
    auto& slot = (**map)[key];
    if (!slot) slot = std::make_shared<Cell>();
    return slot;
  }

  // Removes the key's entry only when it still holds this very cell.
  void drop_if_same(const Key& key, const std::shared_ptr<Cell>& cell) {
    auto map = entries.lock();
    if (!map) return;
    auto it = (*map)->find(key);
    if (it != (*map)->end() && it->second == cell) (*map)->erase(it);
  }

  void store_success(const Key& key) {
    auto map = entries.lock();
    if (!map) return;
    auto fresh = std::make_shared<Cell>();
    std::call_once(fresh->once, [] {});
    (**map)[key] = fresh;
  }

  void forget_dir(const fs::path& dir) {
    auto map = entries.lock();
    if (!map) return;
    for (auto it = (*map)->begin(); it != (*map)->end();) {
      if (fs::path(it->first.first) == dir) it = (*map)->erase(it);
      else ++it;
    }
  }

  common::PoisonMutex<std::map<Key, std::shared_ptr<Cell>>> entries;
  std::atomic<uint64_t> computations{0};
};

// ---- Small helpers ---------------------------------------------------------------------------

std::string shown(const fs::path& p) { return path_text::lossy(p); }

bool is_regular_file_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::span<const std::string_view> skip_list_of(std::string_view component) {
  const ComponentInfo* info = find_component(component);
  return info ? info->staged_files : std::span<const std::string_view>{};
}

// A file created with mkstemp, deleted when this object goes away.
class SpoolFile {
 public:
  static Result<SpoolFile> create(const fs::path& dir) {
    std::string pattern = (dir / ".tmpXXXXXX").native();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(common::last_os_error_text());
    return SpoolFile(fd, pattern);
  }
  SpoolFile(SpoolFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  ~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  SpoolFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

// A directory created with mkdtemp, removed with everything inside unless released.
class StagingDir {
 public:
  static Result<StagingDir> create(const fs::path& dir) {
    std::string pattern = (dir / ".tmpXXXXXX").native();
    if (!::mkdtemp(pattern.data())) return fail(common::last_os_error_text());
    return StagingDir(pattern);
  }
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  ~StagingDir() { remove(); }
  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  void release() { path_.clear(); }

 private:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(common::last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_marker(const fs::path& dir) {
  fs::path marker = dir / runtime_archive::kInstallMarker;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(common::last_os_error_text());
  auto written = write_all(fd, "ok");
  if (::close(fd) != 0 && written) return fail(common::last_os_error_text());
  return written;
}

uint64_t nanos_since_epoch() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

Result<std::string> data_dir_of(const InstallSite& site) {
  if (site.data_dir.empty()) return fail("Could not resolve app data dir: no application data directory is known");
  return site.data_dir.native();
}

}  // namespace

// ---- Locations and checks ----------------------------------------------------------------------

Result<fs::path> component_install_dir(const InstallSite& site, std::string_view component) {
  const RuntimeComponentSpec* spec = TRY(component_spec(*site.manifest, component));
  fs::path data = TRY(data_dir_of(site));
  return data / "runtime" / std::string(component) / spec->version;
}

Status validate_component_install(std::string_view component, const fs::path& dir) {
  const ComponentInfo* info = find_component(component);
  if (!info) return fail("Unknown managed runtime component: " + std::string(component));
  for (const RequiredFile& required : info->required_files) {
    fs::path file = dir / required.path;
    struct stat st {};
    bool present = ::stat(file.c_str(), &st) == 0;
    int stat_errno = errno;
    if (!present && stat_errno != ENOENT && stat_errno != ENOTDIR && stat_errno != ELOOP)
      return fail("Could not inspect " + shown(file) + ": " + common::os_error_text(stat_errno));
    if (!present || !S_ISREG(st.st_mode))
      return fail("Managed " + std::string(component) + " runtime is incomplete: required file " + shown(file) +
                  " is missing.");
    if (required.executable && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
      return fail("Managed " + std::string(component) + " runtime is incomplete: required file " + shown(file) +
                  " is not executable.");
  }
  return {};
}

Status validate_install_fingerprint_uncached(const fs::path& dir, std::string_view expected,
                                             std::span<const std::string_view> skip_list) {
  std::string computed = TRY(runtime_archive::install_tree_sha256(dir, skip_list));
  if (!digests_equal(normalize_digest(expected), computed))
    return fail("Managed runtime content fingerprint mismatch: expected " + std::string(expected) + ", got " +
                computed + ".");
  return {};
}

Result<std::optional<fs::path>> installed_component_dir(const InstallSite& site, std::string_view component) {
  fs::path dir = TRY(component_install_dir(site, component));
  const RuntimePlatformArchive* archive = TRY(platform_archive(*site.manifest, component));
  if (!is_regular_file_following_links(dir / runtime_archive::kInstallMarker)) return std::optional<fs::path>();
  if (!validate_component_install(component, dir)) return std::optional<fs::path>();

  auto& cache = ValidatedInstalls::instance();
  ValidatedInstalls::Key key{dir.native(), normalize_digest(archive->tree_sha256)};
  auto cell = cache.cell(key);
  if (!cell) return std::optional<fs::path>();  // poisoned cache: treated as not installed
  std::call_once(cell->once, [&] {
    cache.computations.fetch_add(1);
    cell->result = validate_install_fingerprint_uncached(dir, key.second, skip_list_of(component));
  });
  if (cell->result) return std::optional<fs::path>(dir);
  cache.drop_if_same(key, cell);
  return std::optional<fs::path>();
}

Result<InstallLockGuard> lock_installs() {
  auto guard = InstallLock::instance().mutex.lock();
  if (!guard) return fail("runtime install lock poisoned");
  return std::move(*guard);
}

Result<fs::path> ensure_component(const InstallSite& site, std::string_view component) {
  if (auto dir = TRY(installed_component_dir(site, component))) return *dir;
  auto lock = TRY(lock_installs());
  // Another thread may have installed it while this one waited.
  if (auto dir = TRY(installed_component_dir(site, component))) return *dir;
  return download_and_install(site, component);
}

void remember_validated_install(const fs::path& dir, std::string_view expected) {
  ValidatedInstalls::instance().store_success({dir.native(), normalize_digest(expected)});
}

uint64_t validation_fingerprint_count() { return ValidatedInstalls::instance().computations.load(); }

// ---- Download and install ---------------------------------------------------------------------

Result<fs::path> download_and_install(const InstallSite& site, std::string_view component) {
  const RuntimePlatformArchive* archive = TRY(platform_archive(*site.manifest, component));
  fs::path install_dir = TRY(component_install_dir(site, component));
  const std::string name(component);

  fs::path parent = install_dir.parent_path();
  if (parent.empty()) return fail("Install dir has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("Could not create " + shown(parent) + ": " + common::os_error_text(ec));

  auto spool = SpoolFile::create(parent);
  if (!spool) return fail("Could not create download spool: " + spool.error());

  // The archive streams to the spool while its digest is computed; the spool is not read twice.
  Sha256 archive_digest;
  uint64_t received = 0;
  auto body = [&](std::string_view bytes, std::optional<uint64_t> total) -> Status {
    archive_digest.update(bytes);
    if (auto written = write_all(spool->fd(), bytes); !written)
      return fail("Download write failed: " + written.error() + " (writing " + shown(spool->path()) + ")");
    received += bytes.size();
    if (site.progress) site.progress(RuntimeDownloadProgress{name, received, total});
    return {};
  };
  TRY(http_get(archive->url, body));

  std::string digest = archive_digest.hex_digest();
  if (!digests_equal(normalize_digest(archive->sha256), digest))
    return fail("Checksum mismatch for downloaded runtime archive: expected " + archive->sha256 + ", got " + digest + ".");

  auto staging = StagingDir::create(parent);
  if (!staging) return fail("Could not create staging dir: " + staging.error());
  if (::lseek(spool->fd(), 0, SEEK_SET) != 0)
    return fail("Could not reopen download spool: " + common::last_os_error_text());
  TRY(runtime_archive::unpack_runtime_archive_file(spool->path(), staging->path()));
  TRY(validate_component_install(component, staging->path()));
  std::string tree = TRY(runtime_archive::install_tree_sha256(staging->path(), skip_list_of(component)));
  if (!digests_equal(normalize_digest(archive->tree_sha256), tree))
    return fail("Extracted runtime content fingerprint mismatch: expected " + archive->tree_sha256 + ", got " + tree + ".");

  if (auto marker = write_marker(staging->path()); !marker) return fail("Could not write install marker: " + marker.error());
  ::chmod(staging->path().c_str(), 0755);

  // Swap: set the old install aside, move the new one in, then drop the old one.
  fs::path backup = parent / (".backup-" + std::to_string(::getpid()) + "-" + std::to_string(nanos_since_epoch()));
  struct stat st {};
  bool had_previous = ::lstat(install_dir.c_str(), &st) == 0;
  if (had_previous && ::rename(install_dir.c_str(), backup.c_str()) != 0)
    return fail("Could not set aside existing install " + shown(install_dir) + ": " + common::last_os_error_text());
  if (::rename(staging->path().c_str(), install_dir.c_str()) != 0) {
    std::string error = common::last_os_error_text();
    staging->remove();
    if (had_previous) ::rename(backup.c_str(), install_dir.c_str());
    return fail("Could not move runtime into " + shown(install_dir) + ": " + error);
  }
  staging->release();
  if (had_previous) fs::remove_all(backup, ec);

  ValidatedInstalls::instance().forget_dir(install_dir);
  return install_dir;
}

// ---- The running application ----------------------------------------------------------------

Result<InstallSite> install_site(const app::AppHandle& app) {
  InstallSite site;
  site.manifest = TRY(process_manifest());
  site.data_dir = app.dirs().data_dir;
  site.progress = [app](const RuntimeDownloadProgress& p) {
    common::Json payload = {{"component", p.component}, {"receivedBytes", p.received_bytes}, {"totalBytes", nullptr}};
    if (p.total_bytes) payload["totalBytes"] = *p.total_bytes;
    app.emit("managed-runtime:download", payload);
  };
  return site;
}

Result<fs::path> ensure_component(const app::AppHandle& app, std::string_view component) {
  return ensure_component(TRY(install_site(app)), component);
}

Result<std::optional<fs::path>> installed_component_dir(const app::AppHandle& app, std::string_view component) {
  return installed_component_dir(TRY(install_site(app)), component);
}

Result<fs::path> component_install_dir(const app::AppHandle& app, std::string_view component) {
  return component_install_dir(TRY(install_site(app)), component);
}

}  // namespace managed_runtime
