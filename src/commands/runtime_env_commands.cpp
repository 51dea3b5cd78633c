/*
 * Registers the commands that check the managed runtime components and repair one of them. Both
 * handlers build a doctor site from the application handle inside the job and reply with
 * ManagedRuntimeDoctorEntry data: a list for the check, a single entry for the repair.
 */
#include "commands/glue.h"

#include "app/async_runtime.h"
#include "runtime_env/runtime_doctor.h"

namespace page_commands {

void register_runtime_env_commands(command_registry::CommandTable& table) {
  // Both read the disk and may download: the work runs on the blocking pool.
  table.add(command("check_managed_runtime_doctor", Mode::async)
                .arg<std::optional<bool>>("force_fingerprint")
                .returns<std::vector<runtime_readiness::ManagedRuntimeDoctorEntry>>(),
            [](Call& call, std::optional<bool> force_fingerprint) -> Reply {
              // An omitted flag counts as false, so fingerprints are forced just when the page
              // sends true.
              const bool force = force_fingerprint.value_or(false);
              app::AppHandle app = call.app();
              // The job copies the handle and the flag. A failure leaves the handler here, before
              // the reply list is started.
              auto rows = TRY(app.runtime().run_blocking<std::vector<runtime_readiness::ManagedRuntimeDoctorEntry>>(
                  "Managed runtime doctor", [app, force]() -> Result<std::vector<runtime_readiness::ManagedRuntimeDoctorEntry>> {
                    return runtime_readiness::check_managed_runtime_doctor(runtime_readiness::doctor_site(app), force);
                  }));
              // Starting from an explicit array makes an empty result reply as [] and not as null.
              // Rows keep the order the check gave them.
              OrderedJson out = OrderedJson::array();
              for (const auto& row : rows) out.push_back(to_json(row));
              return out;
            });
  table.add(command("repair_managed_runtime_component", Mode::async)
                .arg<std::string>("component")
                .returns<runtime_readiness::ManagedRuntimeDoctorEntry>(),
            [](Call& call, std::string component) -> Reply {
              app::AppHandle app = call.app();
              // The component name is passed on as sent, and an error from the repair becomes the
              // command's error. On success the reply is the entry the repair returned, so the
              // page needs no second check to show it.
              auto row = TRY(app.runtime().run_blocking<runtime_readiness::ManagedRuntimeDoctorEntry>(
                  "Managed runtime repair", [app, component]() -> Result<runtime_readiness::ManagedRuntimeDoctorEntry> {
                    return runtime_readiness::repair_managed_runtime_component_blocking(runtime_readiness::doctor_site(app), component);
                  }));
              return to_json(row);
            });
}

}  // namespace page_commands
