// Shared set-up of the log and diagnostics tests: one log directory for the whole test process (the
// log directory is fixed once per process), and log contexts or application handles with a chosen
// clock.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "log/logging.h"
#include "common/clock.h"
#include "support/temp_dir.h"

namespace log_test {

inline logging::LogContext make_context(const std::filesystem::path& data_dir,
                                        std::shared_ptr<common::Clock> clock = common::system_clock()) {
  return logging::LogContext{data_dir, std::move(clock)};
}

inline app::AppHandle make_app(const std::filesystem::path& data_dir,
                               std::shared_ptr<common::Clock> clock = common::system_clock()) {
  app::AppOptions options;
  options.dirs = platform::app_dirs_under(data_dir);
  options.clock = std::move(clock);
  options.worker_threads = 1;
  return app::AppHandle(std::move(options));
}

// The process's log directory: a temporary one, named by $QUILLBAY_LOG_DIR before first use.
inline const std::filesystem::path& process_log_dir() {
  static test_support::TempDir root;
  static const std::filesystem::path dir = [] {
    std::filesystem::path logs = root / "logs";
    setenv("QUILLBAY_LOG_DIR", logs.c_str(), 1);
    auto resolved = logging::log_dir(make_context(root / "data"));
    if (!resolved || *resolved != logs) std::abort();
    return logs;
  }();
  return dir;
}

// A log directory emptied for one test.
inline const std::filesystem::path& fresh_log_dir() {
  const auto& dir = process_log_dir();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace log_test
