// quillbay-invoke: drives the back end's commands exactly as the page does, without a window.
//
//   quillbay-invoke [--data-dir D] <command> ['<json args>']
//       runs the set-up, dispatches one command, prints the reply (exit 0) or the error (exit 1).
//   quillbay-invoke --quillbay-codex-adapter ...
//       the Codex adapter process mode, as for quillbay.
//   quillbay-invoke [--data-dir D] --session
//       runs the set-up, then reads {"id":..,"cmd":..,"args":..} lines from stdin and prints
//       {"id":..,"ok":..} or {"id":..,"error":..} for each, plus {"event":..,"payload":..} for every
//       emitted event and {"channel":..,"message":..} for channel messages. Exits 0 at end of input.
#include <cstdio>
#include <future>
#include <optional>
#include <iostream>
#include <mutex>
#include <string>

#include "app/app_handle.h"
#include "app/setup/setup.h"
#include "codex_adapter/adapter_mode.h"
#include "common/json.h"
#include "ipc/command_registry.h"
#include "ipc/table/command_table.h"
#include "platform/app_dirs.h"

namespace {

using common::Json;
using common::OrderedJson;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: quillbay-invoke [--data-dir DIR] <command> ['<json args>']\n"
               "       quillbay-invoke [--data-dir DIR] --session\n");
  return 2;
}

// The span of a JSON value starting at i in valid JSON text; returns the index just after it.
size_t skip_json_value(std::string_view text, size_t i) {
  auto skip_string = [&](size_t k) {
    for (++k; k < text.size() && text[k] != '"'; ++k)
      if (text[k] == '\\') ++k;
    return k + 1;
  };
  if (text[i] == '"') return skip_string(i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    return i;
  }
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// The text of the last top-level member named key in a valid JSON object's text (the parsed value
// keeps only the last of repeated keys too). Working on the text keeps duplicate keys inside the
// member visible to the argument reader, as they are for the one-shot mode.
std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  auto skip_space = [&](size_t k) {
    while (k < object.size() && std::string_view(" \t\r\n").find(object[k]) != std::string_view::npos) ++k;
    return k;
  };
  std::optional<std::string_view> found;
  size_t i = skip_space(0) + 1;  // after '{'
  while ((i = skip_space(i)) < object.size() && object[i] == '"') {
    size_t key_end = skip_json_value(object, i);
    auto name = common::parse_json(object.substr(i, key_end - i));
    size_t value_start = skip_space(skip_space(key_end) + 1);  // after ':'
    size_t value_end = skip_json_value(object, value_start);
    if (name && *name == key) found = object.substr(value_start, value_end - value_start);
    i = skip_space(value_end);
    if (i < object.size() && object[i] == ',') ++i;
  }
  return found;
}

void print_request_error(const Json& id, const std::string& error) {
  OrderedJson out;
  out["id"] = id;
  out["error"] = error;
  print_line(common::to_compact(out));
}

int run_session(const command_registry::CommandTable& table, const app::AppHandle& app) {
  std::string line;
  std::vector<std::shared_ptr<std::promise<void>>> pending;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = common::parse_json(line);
    if (!request || !request->is_object()) {
      print_request_error(nullptr, "invalid request line: " + (request ? "not an object" : request.error()));
      continue;
    }
    Json id = request->value("id", Json());
    auto cmd = request->find("cmd");
    if (cmd == request->end() || !cmd->is_string()) {
      print_request_error(id, "invalid request line: \"cmd\" must be a string");
      continue;
    }
    command_registry::Payload payload;
    if (auto args = member_text(line, "args")) {
      auto parsed = command_registry::Payload::parse(*args);
      if (!parsed) {
        print_request_error(id, "invalid request line: " + parsed.error());
        continue;
      }
      payload = std::move(*parsed);
    }
    auto done = std::make_shared<std::promise<void>>();
    pending.push_back(done);
    auto answer = [id, done](command_registry::Reply reply) {
      OrderedJson out;
      out["id"] = id;
      if (reply) out["ok"] = std::move(*reply);
      else out["error"] = reply.error();
      print_line(common::to_compact(out));
      done->set_value();
    };
    std::string name = cmd->get<std::string>();
    command_registry::Invocation inv{name, std::move(payload), answer};
    if (!command_registry::dispatch(table, app, std::move(inv))) answer(fail(command_registry::not_found_message(name)));
  }
  for (auto& p : pending) p->get_future().wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Started as a Codex adapter child (the adapter command line names the running executable), the
  // harness becomes the adapter just as quillbay does.
  if (auto code = codex_adapter::maybe_run_from_process_args(argc, argv)) return *code;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> data_dir;
  if (args.size() >= 2 && args[0] == "--data-dir") {
    data_dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  bool session = args[0] == "--session";
  if (!session && args.size() > 2) return usage();

  platform::AppDirs dirs;
  if (data_dir) {
    dirs = platform::app_dirs_under(*data_dir);
  } else {
    auto d = platform::default_app_dirs();
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      return 1;
    }
    dirs = *d;
  }
  app::AppOptions options;
  options.dirs = dirs;
  options.event_sink = [](std::string_view event, const Json& payload) {
    OrderedJson out;
    out["event"] = std::string(event);
    out["payload"] = payload;
    print_line(common::to_compact(out));
  };
  options.channel_sink = [](uint32_t channel, const Json& message) {
    OrderedJson out;
    out["channel"] = channel;
    out["message"] = message;
    print_line(common::to_compact(out));
  };
  app::AppHandle app(std::move(options));
  command_registry::CommandTable table = ipc::build_command_table();

  if (auto setup = app_setup::run_setup(app); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 1;
  }
  if (session) {
    int code = run_session(table, app);
    app.runtime().shutdown();
    return code;
  }

  command_registry::Payload payload;
  if (args.size() == 2) {
    auto parsed = command_registry::Payload::parse(args[1]);
    if (!parsed) {
      std::fprintf(stderr, "invalid JSON args: %s\n", parsed.error().c_str());
      return 1;
    }
    payload = std::move(*parsed);
  }
  auto reply = command_registry::invoke_and_wait(table, app, args[0], std::move(payload));
  app.runtime().shutdown();
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  print_line(common::to_compact(*reply));
  return 0;
}
