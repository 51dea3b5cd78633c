/*
 * Parses the runtime manifest, keeps one copy for the process and answers lookups by component and
 * platform. Parsing descends through the read_json functions, which share read_record for the
 * shape of a record, and the schema number is judged last. ProcessManifest chooses the text,
 * parses it under a mutex and publishes the result through an atomic pointer. Lookups return
 * pointers into the manifest they were given, so that manifest must outlive them and stay
 * unmodified.
 */
#include "runtime_env/runtime_manifest.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/file_io.h"
#include "common/json.h"
#include "common/json_text.h"
#include "common/text_forms.h"

namespace managed_runtime {

namespace {

using common::Json;
using json_read::Tag;

// A record read from its object form or from an array of its fields in declaration order. Object
// form: unknown keys are skipped; the first missing field is reported.
template <class Record, size_t N, class Fill>
Result<Record> read_record(const Json& v, std::string_view expected, const std::array<std::string_view, N>& fields,
                           Fill fill) {
  // Holds pointers into v in the order of fields, whichever form was read. Each path that reaches
  // fill has set all N of them, so fill may dereference any index below N.
  std::array<const Json*, N> values{};
  if (v.is_object()) {
    // Walking the expected names, not the keys present, makes the error follow declaration order:
    // an archive object holding only "sha256" is reported as missing "url".
    for (size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(fields[i]));
      if (it == v.end()) return fail(json_read::missing_field(v, fields[i]));
      values[i] = &*it;
    }
  } else if (v.is_array()) {
    // An array has no names to match, so its length must be exact: an archive takes three
    // elements, and two or four are refused.
    if (v.size() != N) return fail(json_read::invalid_length(v, v.size(), expected));
    for (size_t i = 0; i < N; ++i) values[i] = &v[i];
  } else {
    return fail(json_read::invalid_type(v, expected));
  }
  return fill(values);
}

// The first value that cannot be read fails the whole map; an empty object gives an empty map.
template <class T>
Result<std::map<std::string, T>> read_map(const Json& v) {
  if (!v.is_object()) return fail(json_read::invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), TRY(json_read::read<T>(it.value())));
  return out;
}

}  // namespace

Result<RuntimePlatformArchive> read_json(const Json& v, Tag<RuntimePlatformArchive>) {
  // The order here must match the indexes in the lambda. All three are strings, so a swap would
  // compile and read without error but put a digest in the wrong member.
  static constexpr std::array<std::string_view, 3> kFields = {"url", "sha256", "treeSha256"};
  return read_record<RuntimePlatformArchive>(
      v, "struct RuntimePlatformArchive", kFields, [](const auto& f) -> Result<RuntimePlatformArchive> {
        RuntimePlatformArchive a;
        a.url = TRY(json_read::read<std::string>(*f[0]));
        a.sha256 = TRY(json_read::read<std::string>(*f[1]));
        a.tree_sha256 = TRY(json_read::read<std::string>(*f[2]));
        return a;
      });
}

Result<RuntimeComponentSpec> read_json(const Json& v, Tag<RuntimeComponentSpec>) {
  static constexpr std::array<std::string_view, 2> kFields = {"version", "platforms"};
  return read_record<RuntimeComponentSpec>(
      v, "struct RuntimeComponentSpec", kFields, [](const auto& f) -> Result<RuntimeComponentSpec> {
        RuntimeComponentSpec s;
        s.version = TRY(json_read::read<std::string>(*f[0]));
        s.platforms = TRY(read_map<RuntimePlatformArchive>(*f[1]));
        return s;
      });
}

Result<RuntimeManifest> read_json(const Json& v, Tag<RuntimeManifest>) {
  static constexpr std::array<std::string_view, 2> kFields = {"schema", "components"};
  return read_record<RuntimeManifest>(v, "struct RuntimeManifest", kFields,
                                      [](const auto& f) -> Result<RuntimeManifest> {
                                        RuntimeManifest m;
                                        m.schema = TRY(json_read::read<uint32_t>(*f[0]));
                                        m.components = TRY(read_map<RuntimeComponentSpec>(*f[1]));
                                        return m;
                                      });
}

Result<RuntimeManifest> parse_runtime_manifest(std::string_view text) {
  auto manifest = json_read::read_text<RuntimeManifest>(text);
  if (!manifest) return fail("Invalid runtime manifest: " + manifest.error());
  // Runs only after the whole text was read: schema 2 with an empty components object gets this
  // message, while schema 2 without components fails above as invalid.
  if (manifest->schema != 1) return fail("Unsupported runtime manifest schema: " + std::to_string(manifest->schema));
  return manifest;
}

bool manifest_override_enabled() {
#ifdef QB_RUNTIME_MANIFEST_OVERRIDE
  return true;
#else
  return false;
#endif
}

namespace {

// The once-initialised manifest of the process (a named singleton). Filled on the first successful
// parse, then read without locking.
class ProcessManifest {
 public:
  static ProcessManifest& instance() {
    static ProcessManifest cell;
    return cell;
  }

  Result<const RuntimeManifest*> get() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished manifest.
    if (const RuntimeManifest* ready = ready_.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(parse_mutex_);
    // A thread that waited for the mutex finds the result of the one before it. Without this
    // second look it would parse again and replace manifest_, destroying the object whose address
    // earlier callers hold.
    if (const RuntimeManifest* ready = ready_.load(std::memory_order_acquire)) return ready;
    // Both error returns leave before a member is changed, so ready_ stays null and a later call
    // starts over.
    auto parsed = parse_runtime_manifest(TRY(source_text()));
    if (!parsed) return fail(parsed.error());
    manifest_ = std::make_unique<RuntimeManifest>(std::move(*parsed));
    ready_.store(manifest_.get(), std::memory_order_release);
    return manifest_.get();
  }

 private:
  static Result<std::string> source_text() {
    if (manifest_override_enabled()) {
      const char* path = std::getenv("QUILLBAY_RUNTIME_MANIFEST");
      // An empty variable counts as unset. A named file that cannot be read is an error, with no
      // fall back to the embedded text.
      if (path && *path) {
        auto text = common::read_file_bytes(path);
        if (!text) return fail("Could not read runtime manifest " + std::string(path) + ": " + text.error());
        return std::move(*text);
      }
    }
    return std::string(embedded_manifest_text());
  }

  std::mutex parse_mutex_;
  std::unique_ptr<RuntimeManifest> manifest_;
  // Points at the object manifest_ owns, or is null until a parse succeeds; it is set once and
  // never cleared.
  std::atomic<const RuntimeManifest*> ready_{nullptr};
};

}  // namespace

Result<const RuntimeManifest*> process_manifest() { return ProcessManifest::instance().get(); }

Result<const RuntimeComponentSpec*> component_spec(const RuntimeManifest& manifest, std::string_view component) {
  auto it = manifest.components.find(std::string(component));
  if (it == manifest.components.end()) return fail("Unknown managed runtime component: " + std::string(component));
  return &it->second;
}

Result<const RuntimePlatformArchive*> platform_archive(const RuntimeManifest& manifest, std::string_view component) {
  const RuntimeComponentSpec* spec = TRY(component_spec(manifest, component));
  const std::string name(component), platform(kPlatformKey);
  auto it = spec->platforms.find(platform);
  // No entry for the platform and an entry with a blank digest are told apart, since the second
  // can name the version awaiting publication.
  if (it == spec->platforms.end())
    return fail("No managed " + name + " runtime is published for " + platform + ".");
  auto unpublished = [&](std::string_view what) {
    return fail("Managed " + name + " runtime " + spec->version + " has not been published for " + platform +
                " yet (missing " + std::string(what) +
                " in runtime manifest). Run the runtime archive build during release.");
  };
  // A digest of blanks alone counts as missing. The checksum is tested first, so an entry lacking
  // both digests reports only that one. The trimmed text serves the test alone; the caller gets
  // the entry as written.
  if (common::trim_ascii_space(it->second.sha256).empty()) return unpublished("checksum");
  if (common::trim_ascii_space(it->second.tree_sha256).empty()) return unpublished("extracted-tree fingerprint");
  return &it->second;
}

Result<const RuntimeComponentSpec*> component_spec(std::string_view component) {
  return component_spec(*TRY(process_manifest()), component);
}

Result<const RuntimePlatformArchive*> platform_archive(std::string_view component) {
  return platform_archive(*TRY(process_manifest()), component);
}

}  // namespace managed_runtime
