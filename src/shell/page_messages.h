// What the back end sends the page (the replies to its calls and the events), collected from any
// thread and delivered in order, in batches: every message added within one frame reaches the page
// in a single script evaluation, window.__QUILLBAY_IPC__.deliver([...]). Nothing here touches GTK;
// the shell evaluates the script on the main thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "ipc/command_registry.h"

namespace shell {

class PageMessages {
 public:
  // Adds the reply to the call with this id: ["r", id, true, value] or ["r", id, false, error].
  // Returns true when it is the first message since the last take_script(): the caller then
  // schedules one take_script() a frame later.
  bool add_reply(const common::Json& id, const command_registry::Reply& reply);
  // Adds an event: ["e", name, payload]. Returns as add_reply does.
  bool add_event(std::string_view name, const common::Json& payload);
  // The same with the payload already written as compact JSON text (a channel's message).
  bool add_event_json(std::string_view name, std::string_view payload_json);

  // The script delivering every message added since the last call, in the order they were added;
  // empty when there is none.
  std::string take_script();

 private:
  bool add(const std::string& message);

  std::mutex mutex_;
  std::string pending_;  // the messages' JSON texts joined with ","
};

}  // namespace shell
