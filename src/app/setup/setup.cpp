#include "app/setup/setup.h"

#include "app/logging.h"

namespace app_setup {

Status run_setup(app::AppHandle& app) {
  TRY(logging::init_logging(app));
  return {};
}

}  // namespace app_setup
