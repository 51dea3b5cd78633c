// The adapter's command line after "--quillbay-codex-adapter --quillbay-managed-codex-bin PATH":
// value flags, mode flags and the prompt. Values are kept exactly as written (no trimming, no
// checks); what they do to a turn is the turn's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codex_adapter/adapter_error.h"
#include "common/json.h"

namespace codex_adapter {

struct AdapterArgs {
  std::string model = "gpt-5.4";
  std::string cwd;  // default: the process's working directory (lossy UTF-8), "." when unreadable
  std::string prompt;
  std::vector<common::Json> input_artifacts;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> permission_mode;
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_thread_strategy;
  std::optional<std::string> source_provider_thread_id;
  std::optional<std::string> source_provider_lineage_id;
  std::optional<std::string> target_provider_turn_id;
  std::optional<std::string> target_node_id;
  std::optional<std::string> node_id;
  bool raw_events = false;
  bool readiness_check = false;
  bool rate_limits_read = false;
  bool list_models = false;
};

// Reads the arguments in order. A value flag takes the next argument whatever it looks like
// ("Missing value for {flag}" when there is none); "--input-artifacts-json" must be JSON ("Invalid
// --input-artifacts-json value: {parser error}"), an array becoming the list and anything else the
// empty list. Other arguments beginning with "--" are ignored, except that "--" followed by at
// least one argument ends the options: everything after it is the prompt, even text beginning with
// "--". The first argument not beginning with "--" (an argument shorter than two characters counts)
// starts the prompt, which is that argument and all after it joined with single spaces. A flag
// given twice keeps its last value. Errors carry the code "bad_args".
AdapterResult<AdapterArgs> parse_adapter_args(const std::vector<std::string>& arguments);

// The process's working directory as text (invalid UTF-8 replaced), "." when it cannot be read.
std::string current_dir_text();

}  // namespace codex_adapter
