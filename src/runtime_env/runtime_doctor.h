// Runtime health: one row per managed component (pinned version, status, install directory,
// whether an archive is published, a sentence for the user) and the repair that installs a
// component afresh even when its install is valid. The unforced doctor reads only the marker and the
// required files' metadata, so it costs the same whatever the size of the installs; the forced one
// fingerprints every install.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "runtime_env/managed_runtime.h"

namespace runtime_readiness {

enum class DoctorStatus { ready, missing, unpublished };
constexpr auto describe(json_read::Tag<DoctorStatus>) {
  return json_fields::enumeration<DoctorStatus>(
      {.name = "DoctorStatus", .module_path = "runtime_readiness", .plain_text = true},
      {{DoctorStatus::ready, "ready"}, {DoctorStatus::missing, "missing"}, {DoctorStatus::unpublished, "unpublished"}});
}
std::string_view doctor_status_text(DoctorStatus status);  // "ready" | "missing" | "unpublished"

struct ManagedRuntimeDoctorEntry {
  std::string component;
  std::string label;
  std::string pinned_version;  // empty when the manifest cannot be read or lacks the component
  DoctorStatus status = DoctorStatus::missing;
  std::optional<std::string> install_dir;  // only when ready
  bool downloadable = false;               // the archive lookup succeeds, whatever the status
  std::string detail;
};
// {"component","label","pinnedVersion","status","installDir","downloadable","detail"} in this order.
constexpr auto describe(json_read::Tag<ManagedRuntimeDoctorEntry>) {
  using json_fields::field;
  using R = ManagedRuntimeDoctorEntry;
  return json_fields::record<R>(
      {.name = "ManagedRuntimeDoctorEntry", .module_path = "runtime_readiness"}, field<"component">(&R::component),
      field<"label">(&R::label), field<"pinned_version">(&R::pinned_version), field<"status">(&R::status),
      field<"install_dir">(&R::install_dir), field<"downloadable">(&R::downloadable), field<"detail">(&R::detail));
}
using json_fields::writer::to_json;

// One row; never fails. site.manifest may be null (the manifest could not be read).
ManagedRuntimeDoctorEntry doctor_entry(const managed_runtime::InstallSite& site, std::string_view component,
                                       std::string_view label, bool force_fingerprint);

// The four rows in the order node, claude-sdk, codex, opencode.
std::vector<ManagedRuntimeDoctorEntry> check_managed_runtime_doctor(const managed_runtime::InstallSite& site,
                                                                    bool force_fingerprint);

// Downloads and installs the component under the install lock, then returns its unforced row.
// Errors: "Unknown managed runtime component: {}", "runtime install lock poisoned", the install's.
Result<ManagedRuntimeDoctorEntry> repair_managed_runtime_component_blocking(const managed_runtime::InstallSite& site,
                                                                           std::string_view component);

// The site for the doctor: like managed_runtime::install_site, but with no manifest (not an error)
// when the manifest cannot be read.
managed_runtime::InstallSite doctor_site(const app::AppHandle& app);

}  // namespace runtime_readiness
