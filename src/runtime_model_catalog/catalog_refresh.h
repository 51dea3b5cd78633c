// Refreshing one provider's supported model list from its managed runtime: the provider's adapter
// child in its listing mode (45 s deadline, working directory the temporary folder, PATH the tool
// path), the last catalogue line for the provider in its output, the models filtered and
// de-duplicated, and the snapshot stored in one write. A failure at any step leaves the stored
// list as it was.
//
// At most one refresh per provider runs in the process (single flight): a caller that meets a
// running refresh of the same provider waits for it and receives a copy of the same outcome. The
// outcome is published on every path, so no waiter can hang.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "login/credentials.h"
#include "process/child_process.h"
#include "db/model_catalogs/catalog_snapshots.h"

namespace db {
class Store;
}

namespace runtime_model_catalog {

inline constexpr std::chrono::seconds kListingTimeout{45};
// The variable that gives a listing another time, in whole seconds from 1 to 3600 (a busy machine's
// test suite starts node and a runtime far more slowly); any other value is logged and
// kListingTimeout holds.
inline constexpr std::string_view kListingSecondsVariable = "QUILLBAY_MODEL_CATALOG_SECONDS";
// How long a provider's listing child may run: kListingTimeout, or what kListingSecondsVariable says.
std::chrono::seconds listing_timeout();

// A provider's listing child before the refresh adds its working directory and PATH.
struct ListingChild {
  child_process::Command command{""};
  std::optional<std::string> profile_id;  // the profile whose credentials the child runs with
  std::vector<std::string> secret_texts;  // kept out of the messages (login/output_redaction.h)
};
// Builds the listing child of "codex", "claude" or "opencode" (the provider is already checked).
using ListingSource = std::function<Result<ListingChild>(const app::AppHandle& app, std::string_view provider)>;

// The application's children: the Codex adapter with "--list-models", the Claude node adapter with
// "--list-models", both under the selected ready profile of the store; the OpenCode node adapter with
// "--opencode-bin {bin} --list-supported-models" in the isolated folders under
// {cache}/runtime-model-catalog/opencode-supported ("Could not prepare isolated OpenCode catalog
// directory {}: {}") without the nine provider key variables. The command-line Parts' texts pass
// through. store is the application's, null when it has none open: a Codex or Claude listing then
// fails with "Could not open the store: it is not open yet" once its adapter is found.
ListingSource application_listing_source(std::shared_ptr<db::Store> store);

// Managed state that stands in for the application's listing children (tests and benchmarks
// register one); listing_source_for gives its source when the application manages one, else the
// application's over the store.
struct CatalogListingOverride {
  ListingSource source;
};
ListingSource listing_source_for(const app::AppHandle& app, std::shared_ptr<db::Store> store);

// The ready profile of the store a Codex or Claude listing uses: "No managed {p} login profile is
// available.", "The selected {p} login profile is not ready for model catalog refresh.", the store's
// and materialisation's texts.
Result<login_profiles::MaterializedRuntimeCredentials> selected_profile_credentials(const app::AppHandle& app,
                                                                                    db::Store& store,
                                                                                    std::string_view provider);

// Removes what the child must not inherit for the credentials' provider (five Codex names, or the
// 37 Claude names), then sets the credentials' variables, which win.
void apply_credentials(child_process::Command& command, const login_profiles::MaterializedRuntimeCredentials& credentials);

// The snapshot the listing's standard output stands for: the last line that parses as an object
// with "type" "model_catalog" and "provider" equal to provider ("{p} model catalog refresh returned
// no catalog event."); checkedAt when it is an i64, else now_millis; sourceVersion, or cli_version
// when that key is absent, when a string; the models read strictly ("Could not decode {p} model
// catalog: {}"), then those of another provider, hidden, or with a blank id dropped ("{p} model
// catalog refresh returned no usable models." when none is left) and duplicates of a canonical id
// resolved in favour of a default, then of a model whose ids agree.
Result<RuntimeModelCatalogSnapshot> snapshot_from_listing(std::string_view provider, std::string_view stdout_text,
                                                          const std::optional<std::string>& profile_id,
                                                          int64_t now_millis);

// Refreshes the provider or joins its running refresh. "Unsupported runtime model catalog provider:
// {name}" for a name other than the three (matched exactly). Child texts: the runner's, "{p} model
// catalog refresh exited with {status}. stderr={trimmed, redacted}". On success the snapshot is
// stored already in store; a listing that succeeds without a store (null) fails with "Could not
// open the store: it is not open yet". Without a source, listing_source_for(app, store).
Result<RuntimeModelCatalogSnapshot> refresh_provider_single_flight(const app::AppHandle& app,
                                                                   const std::shared_ptr<db::Store>& store,
                                                                   std::string_view provider);
Result<RuntimeModelCatalogSnapshot> refresh_provider_single_flight(const app::AppHandle& app,
                                                                   const std::shared_ptr<db::Store>& store,
                                                                   std::string_view provider,
                                                                   const ListingSource& source);

}  // namespace runtime_model_catalog
