// The request reader the desktop bridge and the harness share, and the strict reading of each
// argument by a command's glue.
//
// Properties, against an independent reading of the same text by the JSON library's event parser:
// - valid text nested deeper than the depth limit is refused with the recursion limit error, and
//   text within the limit never is;
// - an accepted request's arguments are exactly the value of its last "args" member;
// - an argument whose text repeats a key (its own key among the arguments, or any key inside it)
//   is refused with "duplicate field" when a command reads it; any other argument reads as sent;
// - accepted arguments written out and read again are the same value, with no duplicate.
#include <fcntl.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fuzz_check.h"
#include "support/json_events.h"
#include "ipc/command_registry.h"
#include "ipc/request_reader.h"

namespace {

using common::Json;

// What the event parser saw of the text: validity, the deepest nesting, and which arguments of
// the last "args" object repeat a key at or below them.
class Oracle : public fuzz::JsonEvents {
 public:
  size_t max_depth = 0;
  std::map<std::string, bool> duplicated;  // argument key -> a key repeats at or below it

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    const bool repeated = !frame.keys.insert(name).second;
    const size_t index = frames_.size() - 1;
    if (index == 0 && name == "args") duplicated.clear();  // a later "args" replaces the earlier
    if (in_args()) {
      if (index == 1) duplicated[name] = duplicated[name] || repeated;
      else if (index >= 2 && repeated) duplicated[frames_[2].key] = true;
    }
    frame.pending_key = name;
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::string key;  // the member key this container is the value of
    std::set<std::string> keys;
    std::string pending_key;
  };
  bool open(bool object) {
    std::string key = !frames_.empty() && frames_.back().object ? frames_.back().pending_key : std::string();
    frames_.push_back(Frame{object, std::move(key), {}, {}});
    max_depth = std::max(max_depth, frames_.size());
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool in_args() const {
    return frames_.size() >= 2 && frames_[0].object && frames_[1].object && frames_[1].key == "args";
  }
  std::vector<Frame> frames_;
};

const app::AppHandle& fuzz_app() {
  static app::AppHandle app{app::AppOptions{.dirs = {}, .event_sink = {}, .channel_sink = {}, .clock = {}, .worker_threads = 1}};
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Oracle oracle;
  const bool valid = oracle.read(text);

  auto request = command_registry::read_request(text);
  if (!request) {
    const std::string& message = request.error().message;
    fuzz::note_outcome(message);
    FUZZ_CHECK(message.starts_with("invalid request line: "), "a refused request names the request line");
    const bool depth_error = message.find("recursion limit exceeded") != std::string::npos;
    if (valid) FUZZ_CHECK(depth_error == (oracle.max_depth > common::kMaxJsonDepth), "the depth limit decides the depth error");
    return 0;
  }
  fuzz::note_outcome("accepted");
  FUZZ_CHECK(valid && oracle.max_depth <= common::kMaxJsonDepth, "only valid text within the depth limit is accepted");

  const Json whole = Json::parse(text.begin(), text.end());
  auto args = whole.find("args");
  const Json& value = request->payload.value;
  FUZZ_CHECK(value == (args == whole.end() ? Json::object() : *args), "the arguments are the last \"args\" member");

  if (value.is_object()) {
    // A command without a signature reads each argument under the key it is asked for.
    static const command_registry::Command command{"fuzz_command", command_registry::Mode::sync, {}, std::nullopt};
    command_registry::Call call(fuzz_app(), command, request->payload);
    for (const auto& [key, member] : value.items()) {
      auto read = call.arg<Json>(key);
      if (oracle.duplicated[key]) {
        FUZZ_CHECK(!read && read.error().find("duplicate field `") != std::string::npos,
                   "an argument that repeats a key is refused");
        fuzz::note_outcome("argument refused: duplicate field");
      } else {
        FUZZ_CHECK(read && *read == member, "an argument without a repeated key reads as sent");
      }
    }
  }

  auto again = command_registry::Payload::parse(common::to_compact(value));
  FUZZ_CHECK(again.has_value(), "accepted arguments written out read again");
  FUZZ_CHECK(again->value == value, "accepted arguments read again are the same value");
  FUZZ_CHECK(again->duplicates.empty(), "accepted arguments written out repeat no key");
  return 0;
}
