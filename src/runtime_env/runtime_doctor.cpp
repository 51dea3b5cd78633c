/*
 * Turns the state of the managed component installs into rows for the user, and installs one
 * component on request. doctor_entry builds each row: it gathers the pinned version, archive and
 * install directory, tests the marker, then checks the files and, when forced, the fingerprint.
 * The bulk check and the repair both end in doctor_entry, so their rows follow the same rules.
 */
#include "runtime_env/runtime_doctor.h"

#include <sys/stat.h>

#include "process/path_text.h"
#include "runtime_env/components.h"
#include "runtime_env/runtime_archive.h"

namespace runtime_readiness {

namespace fs = std::filesystem;
using managed_runtime::InstallSite;

std::string_view doctor_status_text(DoctorStatus status) { return json_fields::variant_text(status); }

namespace {

// stat follows symbolic links, so a link to a regular file counts; a failed stat or a directory of
// that name does not.
bool marker_present(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / runtime_archive::kInstallMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ManagedRuntimeDoctorEntry doctor_entry(const InstallSite& site, std::string_view component, std::string_view label,
                                       bool force_fingerprint) {
  ManagedRuntimeDoctorEntry row;
  row.component = std::string(component);
  row.label = std::string(label);

  const managed_runtime::RuntimePlatformArchive* archive = nullptr;
  std::optional<fs::path> dir;
  // The three lookups fail independently and their errors are dropped: a component with a blank
  // checksum keeps its version in the row while archive stays null.
  if (site.manifest) {
    if (auto spec = managed_runtime::component_spec(*site.manifest, component)) row.pinned_version = (*spec)->version;
    if (auto found = managed_runtime::platform_archive(*site.manifest, component)) archive = *found;
    if (auto resolved = managed_runtime::component_install_dir(site, component)) dir = *resolved;
  }
  const managed_runtime::ComponentInfo* info = managed_runtime::find_component(component);
  std::span<const std::string_view> skip = info ? info->staged_files : std::span<const std::string_view>{};

  std::optional<std::string> problem;
  bool marked = dir && marker_present(*dir);
  // Without a marker or an archive no problem is recorded, so an absent install gets the "not
  // installed" text and not an error. The archive test also guards the tree_sha256 reads below.
  if (marked && archive) {
    if (auto files = managed_runtime::validate_component_install(component, *dir); !files) {
      problem = files.error();
    } else if (force_fingerprint) {
      auto fingerprint = managed_runtime::validate_install_fingerprint_uncached(*dir, archive->tree_sha256, skip);
      if (!fingerprint) problem = fingerprint.error();
      else managed_runtime::remember_validated_install(*dir, archive->tree_sha256);
    }
  }

  bool ready = false;
  if (!problem) {
    // A lookup that fails and one that finds nothing both count as not ready.
    if (force_fingerprint) {
      auto installed = managed_runtime::installed_component_dir(site, component);
      ready = installed && installed->has_value();
    } else {
      // marked is true only when dir is set, so the short circuit protects the dereference. No
      // archive is needed here: an intact install whose manifest digest is blank is ready with
      // downloadable false.
      ready = marked && managed_runtime::validate_component_install(component, *dir).has_value();
    }
  }
  row.downloadable = archive != nullptr;

  const std::string platform(managed_runtime::kPlatformKey);
  if (ready) {
    row.status = DoctorStatus::ready;
    row.install_dir = path_text::lossy(*dir);
    row.detail = row.label + " " + row.pinned_version + " installed at " + *row.install_dir + ".";
  } else if (problem) {
    // A problem arises only when an archive was found, so the promise of a download has something
    // to fetch.
    row.status = DoctorStatus::missing;
    row.detail = *problem + " Repair will download a verified replacement.";
  } else if (row.downloadable) {
    row.status = DoctorStatus::missing;
    row.detail = row.label + " " + row.pinned_version +
                 " is not installed yet. It downloads automatically on first use, or install it now.";
  } else {
    row.status = DoctorStatus::unpublished;
    row.detail = row.label + " " + row.pinned_version + " has no published archive for " + platform +
                 ". Provider features cannot start until a verified archive is published.";
  }
  return row;
}

std::vector<ManagedRuntimeDoctorEntry> check_managed_runtime_doctor(const InstallSite& site, bool force_fingerprint) {
  std::vector<ManagedRuntimeDoctorEntry> rows;
  for (const auto& c : managed_runtime::components())
    rows.push_back(doctor_entry(site, c.name, c.doctor_label, force_fingerprint));
  return rows;
}

Result<ManagedRuntimeDoctorEntry> repair_managed_runtime_component_blocking(const InstallSite& site,
                                                                           std::string_view component) {
  // The name is checked before the manifest, so an unknown component gets its own error even when
  // no manifest was read.
  const managed_runtime::ComponentInfo* info = managed_runtime::find_component(component);
  if (!info) return fail("Unknown managed runtime component: " + std::string(component));
  if (!site.manifest) {
    // The manifest could not be read: the install reports why.
    return fail(managed_runtime::process_manifest().error());
  }
  {
    // The block releases the lock before the row is built, so other installs need not wait for the
    // doctor's file checks.
    auto lock = TRY(managed_runtime::lock_installs());
    TRY(managed_runtime::download_and_install(site, component));
  }
  return doctor_entry(site, info->name, info->doctor_label, false);
}

InstallSite doctor_site(const app::AppHandle& app) {
  if (auto site = managed_runtime::install_site(app)) return std::move(*site);
  InstallSite site;
  site.data_dir = app.dirs().data_dir;
  return site;
}

}  // namespace runtime_readiness
