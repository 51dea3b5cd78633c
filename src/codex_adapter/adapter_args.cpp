/*
 * Turns the adapter's argument list into an AdapterArgs in one pass from left to right. The parser
 * seeds the working directory, then sorts each argument into value flag, mode flag or prompt, and
 * a table of member pointers tells it which optional field a value flag fills. The prompt ends the
 * pass, so flags must stand before it.
 */
#include "codex_adapter/adapter_args.h"

#include <filesystem>
#include <map>

#include "common/utf8.h"

namespace codex_adapter {

namespace {

using ValueField = std::optional<std::string> AdapterArgs::*;

// A new optional text flag needs only its field and a row here. The keys view string literals,
// which outlive the map.
const std::map<std::string_view, ValueField>& optional_value_flags() {
  static const std::map<std::string_view, ValueField> flags = {
      {"--node-id", &AdapterArgs::node_id},
      {"--target-node-id", &AdapterArgs::target_node_id},
      {"--permission-mode", &AdapterArgs::permission_mode},
      {"--reasoning-effort", &AdapterArgs::reasoning_effort},
      {"--provider-thread-id", &AdapterArgs::provider_thread_id},
      {"--target-provider-turn-id", &AdapterArgs::target_provider_turn_id},
      {"--provider-thread-strategy", &AdapterArgs::provider_thread_strategy},
      {"--source-provider-thread-id", &AdapterArgs::source_provider_thread_id},
      {"--source-provider-lineage-id", &AdapterArgs::source_provider_lineage_id},
  };
  return flags;
}

// The three flags named here have no table row, so parse_adapter_args gives each its own branch. A
// flag accepted here with neither a branch nor a row would make at() throw there.
bool is_value_flag(std::string_view arg) {
  return arg == "--model" || arg == "--cwd" || arg == "--input-artifacts-json" || optional_value_flags().contains(arg);
}

std::string join_prompt(const std::vector<std::string>& arguments, size_t from) {
  std::string prompt;
  for (size_t i = from; i < arguments.size(); ++i) {
    if (i > from) prompt.push_back(' ');
    prompt += arguments[i];
  }
  return prompt;
}

}  // namespace

std::string current_dir_text() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return ".";
  return common::utf8::decode_lossy(dir.native());
}

AdapterResult<AdapterArgs> parse_adapter_args(const std::vector<std::string>& arguments) {
  AdapterArgs args;
  args.cwd = current_dir_text();
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (is_value_flag(arg)) {
      if (i + 1 >= arguments.size()) return adapter_fail("bad_args", "Missing value for " + arg);
      // Steps past the value so that the loop does not read it again: "--model --raw-events" sets
      // the model to "--raw-events" and leaves raw_events false.
      const std::string& value = arguments[++i];
      if (arg == "--model") {
        args.model = value;
      } else if (arg == "--cwd") {
        args.cwd = value;
      } else if (arg == "--input-artifacts-json") {
        auto parsed = common::parse_json(value);
        if (!parsed) return adapter_fail("bad_args", "Invalid --input-artifacts-json value: " + parsed.error());
        // Cleared so that a repeated flag replaces the earlier list instead of adding to it.
        args.input_artifacts.clear();
        if (parsed->is_array())
          for (auto& item : *parsed) args.input_artifacts.push_back(std::move(item));
      } else {
        args.*optional_value_flags().at(arg) = value;
      }
      continue;
    }
    if (arg == "--raw-events") {
      args.raw_events = true;
    } else if (arg == "--readiness-check") {
      args.readiness_check = true;
    } else if (arg == "--rate-limits-read") {
      args.rate_limits_read = true;
    } else if (arg == "--list-models") {
      args.list_models = true;
    } else if (arg == "--" && i + 1 < arguments.size()) {
      // The end of the options: a prompt that itself begins with "--" is not taken for a flag.
      args.prompt = join_prompt(arguments, i + 1);
      break;
    } else if (arg.size() < 2 || !arg.starts_with("--")) {
      // Joins from i, not i + 1, because this argument is itself the first word of the prompt. One
      // with a single dash, such as "-v", lands here too.
      args.prompt = join_prompt(arguments, i);
      break;
    }
    // Any other "--..." argument (a final "--" included) is ignored.
  }
  return args;
}

}  // namespace codex_adapter
