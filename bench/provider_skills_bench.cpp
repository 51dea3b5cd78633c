// Listing 200 skills over six roots (codex and claude, repository and home) against a raw walk of
// the same folders that reads every SKILL.md, measured in the same run.
// Goal: at most 1.5x the raw walk ("relative_time").
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "codex_adapter/provider_skills.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The floor: list each root and read each entry's SKILL.md whole, nothing parsed or sorted.
size_t raw_walk(const std::vector<fs::path>& roots) {
  // The byte total gives the reads a result the caller can pass to DoNotOptimize.
  size_t total = 0;
  char buf[65536];
  for (const auto& root : roots) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".." along with hidden entries.
      if (entry->d_name[0] == '.') continue;
      int fd = ::open((root / entry->d_name / "SKILL.md").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // A file larger than the buffer is read in pieces; the loop ends at 0 (end of file) or -1
      // (error), so the cast sees positive counts only.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
      ::close(fd);
    }
    ::closedir(dir);
  }
  return total;
}

void BM_ListSkillsVsRawWalk(benchmark::State& state) {
  test_support::TempDir dir;
  const fs::path repo = dir / "repo", home = dir / "home";
  const std::vector<fs::path> roots = {repo / ".codex/skills", repo / ".agents/skills", home / ".codex/skills",
                                       home / ".agents/skills", repo / ".claude/skills", home / ".claude/skills"};
  for (int i = 0; i < 200; ++i) {
    // Skills are dealt round the six roots in turn: 200 = 6 * 33 + 2, so the first two roots get
    // 34 and the others 33. The number in the name keeps the folders distinct.
    const fs::path folder = roots[static_cast<size_t>(i) % roots.size()] / ("skill-" + std::to_string(i));
    fs::create_directories(folder);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(folder / "SKILL.md") << "---\nname: Skill " << i << "\ndescription: Does thing number " << i
                                       << ".\n---\n\n# Skill " << i << "\n\n" << std::string(1500, 'x') << "\n";
  }
  provider_skills::SkillHomes homes;
  // Points the home lookup at the seeded folder under the temporary directory.
  homes.home = home;
  const std::vector<std::string> providers = {"codex", "claude"};

  clock_type::duration list_time{}, raw_time{};
  int64_t k = 0;
  size_t listed = 0;
  auto timed = [](auto&& fn) {
    auto start = clock_type::now();
    fn();
    return clock_type::now() - start;
  };
  for (auto _ : state) {
    auto list = [&] {
      auto skills = provider_skills::list_provider_skills(providers, repo.string(), homes);
      if (!skills) throw std::runtime_error(skills.error());
      listed = skills->size();
    };
    auto raw = [&] { benchmark::DoNotOptimize(raw_walk(roots)); };
    // k is 1 in the first round, so listing goes first there and the raw walk goes first in the
    // second. The swap spreads the benefit of files already cached by the other side over both.
    if (++k % 2) {
      list_time += timed(list);
      raw_time += timed(raw);
    } else {
      raw_time += timed(raw);
      list_time += timed(list);
    }
  }
  auto us = [](clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  // Holds the summed time; kAvgIterations divides it by the iteration count when reported.
  state.counters["list_us"] = benchmark::Counter(us(list_time), benchmark::Counter::kAvgIterations);
  state.counters["raw_us"] = benchmark::Counter(us(raw_time), benchmark::Counter::kAvgIterations);
  // Both sides ran equally often, so the totals can be divided directly: 300 us over 200 us gives
  // 1.5.
  state.counters["relative_time"] = us(list_time) / us(raw_time);
  // The size of the last listing, to be compared with the 200 skills seeded.
  state.counters["skills"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListSkillsVsRawWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
