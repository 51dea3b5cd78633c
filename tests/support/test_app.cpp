#include "support/test_app.h"

namespace test_support {

app::AppHandle make_test_app(const std::filesystem::path& root, unsigned worker_threads) {
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(root);
  options.worker_threads = worker_threads;
  return app::AppHandle(std::move(options));
}

}  // namespace test_support
