// Managed runtime installs against their raw floors, in the same run:
//   - fingerprint of the installed claude-sdk tree vs. a raw read + SHA-256 of the same files (goal: raw/ours >= 0.8)
//   - download, verify and unpack of the codex archive from loopback vs. raw curl-to-file plus raw
//     extraction (goal: raw/ours >= 0.7)
//   - the unforced doctor on installs of 1,000 and 10,000 files (goal: flat)
// The real archives come from the peers cache that tools/pack-runtime-archives fills
// (QUILLBAY_TEST_PEERS_CACHE, else ~/.cache/quillbay-test-peers); run the real-archive tests or the
// tool first.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "runtime_env/managed_runtime.h"
#include "runtime_env/runtime_archive.h"
#include "runtime_env/runtime_doctor.h"
#include "runtime_env/sha256.h"
#include "runtime_env/test_archives.h"
#include "support/http_file_server.h"
#include "support/peers_cache.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> cached_archive(const std::string& component) {
  const fs::path cache = test_support::peers_cache();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache / "archives", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("quillbay-runtime-" + component + "-") &&
        it->path().extension() == ".gz")
      return it->path();
  return std::nullopt;
}

// The claude-sdk tree unpacked once for the whole run.
const fs::path* claude_tree() {
  static std::unique_ptr<test_support::TempDir> dir;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto archive = cached_archive("claude-sdk");
    if (!archive) return nullptr;
    dir = std::make_unique<test_support::TempDir>();
    if (!runtime_archive::unpack_runtime_archive_file(*archive, dir->path())) dir.reset();
  }
  return dir ? &dir->path() : nullptr;
}

void BM_FingerprintClaudeTree(benchmark::State& state) {
  const fs::path* tree = claude_tree();
  if (!tree) return state.SkipWithError("no cached claude-sdk archive: run tools/pack-runtime-archives first");
  for (auto _ : state) benchmark::DoNotOptimize(runtime_archive::install_tree_sha256(*tree, {}));
}
BENCHMARK(BM_FingerprintClaudeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawReadSha256ClaudeTree(benchmark::State& state) {
  const fs::path* tree = claude_tree();
  if (!tree) return state.SkipWithError("no cached claude-sdk archive: run tools/pack-runtime-archives first");
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(*tree))
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    managed_runtime::Sha256 hasher;
    for (const auto& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) hasher.update(buffer.data(), static_cast<size_t>(n));
      ::close(fd);
    }
    benchmark::DoNotOptimize(hasher.hex_digest());
  }
}
BENCHMARK(BM_RawReadSha256ClaudeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

struct CodexHost {
  test_support::HttpFileServer server;
  managed_runtime::RuntimeManifest manifest{1, {}};
  fs::path archive;
};

CodexHost* codex_host() {
  static std::unique_ptr<CodexHost> host;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto archive = cached_archive("codex");
    if (!archive) return nullptr;
    host = std::make_unique<CodexHost>();
    host->archive = *archive;
    test_support::HttpRoute route;
    route.file = *archive;
    host->server.route("/codex.tar.gz", route);
    auto& spec = host->manifest.components["codex"];
    spec.version = "bench";
    auto& record = spec.platforms["linux-x86_64"];
    record.url = host->server.base_url() + "/codex.tar.gz";
    record.sha256 = test_archives::file_sha256(*archive);
    test_support::TempDir stage;
    if (!runtime_archive::unpack_runtime_archive_file(*archive, stage.path())) return nullptr;
    record.tree_sha256 = runtime_archive::install_tree_sha256(stage.path(), {}).value_or("");
  }
  return host.get();
}

void BM_InstallCodexFromLoopback(benchmark::State& state) {
  CodexHost* host = codex_host();
  if (!host) return state.SkipWithError("no cached codex archive: run tools/pack-runtime-archives first");
  test_support::TempDir data;
  managed_runtime::InstallSite site{&host->manifest, data.path(), {}};
  for (auto _ : state) {
    auto lock = managed_runtime::lock_installs();
    auto dir = managed_runtime::download_and_install(site, "codex");
    if (!dir) return state.SkipWithError(dir.error().c_str());
    state.PauseTiming();
    fs::remove_all(data / "runtime");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallCodexFromLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t write_to_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

void BM_RawCurlAndExtractCodex(benchmark::State& state) {
  CodexHost* host = codex_host();
  if (!host) return state.SkipWithError("no cached codex archive: run tools/pack-runtime-archives first");
  test_support::TempDir work;
  for (auto _ : state) {
    fs::path file = work / "codex.tar.gz";
    FILE* out = std::fopen(file.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (host->server.base_url() + "/codex.tar.gz").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(out);
    fs::create_directories(work / "tree");
    struct archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    archive_read_open_filename(reader, file.c_str(), 65536);
    struct archive* disk = archive_write_disk_new();
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_PERM);
    struct archive_entry* entry;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      std::string path = (work / "tree" / archive_entry_pathname(entry)).string();
      archive_entry_copy_pathname(entry, path.c_str());
      archive_write_header(disk, entry);
      const void* block;
      size_t size;
      la_int64_t offset;
      while (archive_read_data_block(reader, &block, &size, &offset) == ARCHIVE_OK)
        archive_write_data_block(disk, block, size, offset);
      archive_write_finish_entry(disk);
    }
    archive_write_free(disk);
    archive_read_free(reader);
    state.PauseTiming();
    fs::remove_all(work / "tree");
    fs::remove(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RawCurlAndExtractCodex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An installed node component of n files (plus bin/node), marker written, for the unforced doctor.
void BM_UnforcedDoctor(benchmark::State& state) {
  test_support::TempDir data;
  managed_runtime::RuntimeManifest manifest{1, {}};
  for (const char* c : {"node", "claude-sdk", "codex", "opencode"}) {
    auto& spec = manifest.components[c];
    spec.version = "1.0.0";
    spec.platforms["linux-x86_64"] = {"http://127.0.0.1:9/none", std::string(64, 'a'), std::string(64, 'b')};
  }
  fs::path dir = data / "runtime/node/1.0.0";
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin/node") << "#!/bin/sh\n";
  fs::permissions(dir / "bin/node", fs::perms::owner_all);
  for (int64_t i = 0; i < state.range(0); ++i) {
    fs::path f = dir / "lib" / std::to_string(i / 100) / (std::to_string(i) + ".js");
    fs::create_directories(f.parent_path());
    std::ofstream(f) << i;
  }
  std::ofstream(dir / ".quillbay-runtime-ok") << "ok";
  managed_runtime::InstallSite site{&manifest, data.path(), {}};
  for (auto _ : state) benchmark::DoNotOptimize(runtime_readiness::check_managed_runtime_doctor(site, false));
}
BENCHMARK(BM_UnforcedDoctor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
