#include "app/setup/pending_services.h"

namespace app_setup::pending {

void mount_events(const app::AppHandle&) {}

}  // namespace app_setup::pending
