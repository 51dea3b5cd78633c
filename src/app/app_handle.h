// The application handle every subsystem receives. Copies are cheap and share one application:
// the managed state objects (registered once by type), the platform directories, the event sink
// towards the page, the clock and the shared asynchronous runtime. The GTK shell and the headless
// harness build the same handle; only their event sinks differ.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "log/logging.h"
#include "platform/app_dirs.h"
#include "process/stop_gate.h"

namespace app {

class AsyncRuntime;  // app/async_runtime.h: included where a caller schedules work on it

// Receives every event the back end emits ("agent:event", ...) with its JSON payload.
using EventSink = std::function<void(std::string_view event, const common::Json& payload)>;
// Receives every message sent over a per-call channel: the channel number and the message's compact
// JSON text. Answers whether it could be delivered (false once its receiver is gone).
using ChannelSink = std::function<bool(uint32_t channel, std::string_view message_json)>;

struct AppOptions {
  platform::AppDirs dirs;
  EventSink event_sink;      // may be empty: events are then dropped
  ChannelSink channel_sink;  // may be empty
  std::shared_ptr<common::Clock> clock;  // defaults to the system clock
  unsigned worker_threads = 0;           // 0: one per core
};

class WeakAppHandle;

class AppHandle {
 public:
  explicit AppHandle(AppOptions options);

  // Registers a managed state object. A second object of the same type is refused (returns false),
  // as the shell's manage() keeps the first.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->states.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }

  // The managed object of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(inner_->state_mutex);
    auto it = inner_->states.find(std::type_index(typeid(T)));
    if (it == inner_->states.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Sends an event to the page (and to the harness's output).
  void emit(std::string_view event, const common::Json& payload) const;
  // Sends one message (its compact JSON text) over a per-call channel; false when it could not be
  // delivered, also when there is no channel sink.
  bool send_channel(uint32_t channel, std::string_view message_json) const;

  const platform::AppDirs& dirs() const { return inner_->options.dirs; }
  const common::Clock& clock() const { return *inner_->options.clock; }
  std::shared_ptr<common::Clock> clock_ptr() const { return inner_->options.clock; }
  AsyncRuntime& runtime() const { return *inner_->runtime; }
  // The data directory and clock the log writers use.
  logging::LogContext log_context() const { return {dirs().data_dir, clock_ptr()}; }

  // Registers how to stop a background service (a watchdog, a server, a refresh loop) when the
  // application shuts down. A service registered once the services were stopped (a set-up that
  // went on while the application quit) is stopped at once.
  void add_service_stop(std::function<void()> stop);
  // Runs and forgets every registered stop, the newest first. Safe to call more than once. It
  // begins the stop first (begin_shutdown).
  void stop_services();
  // Begins the application's stop, without stopping anything: closes the process's stop gate
  // (process/stop_gate.h) until this application is gone. From then on no child, git or queued
  // repository operation starts, and a failure seen is the stop's, not the work's: no failed
  // status, failure reason, parking or warning is recorded for it, and the work is left as it is
  // for the next start, which repairs it (stop_gate::stop_begun() is the one test of that). Every
  // stop path calls it (stop_services does) before it ends any child. Safe to call more than once.
  void begin_shutdown();

  // Replaces the event sinks (the shell installs its web view's sink once the window exists).
  void set_event_sink(EventSink sink);
  void set_channel_sink(ChannelSink sink);

 private:
  friend class WeakAppHandle;
  struct Inner;
  explicit AppHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  struct Inner {
    ~Inner();
    AppOptions options;
    std::shared_ptr<AsyncRuntime> runtime;
    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    mutable std::mutex sink_mutex;
    std::mutex stops_mutex;
    std::vector<std::function<void()>> service_stops;
    bool services_stopped = false;  // guarded by stops_mutex
    std::once_flag stop_gate_closing;
    std::unique_ptr<stop_gate::Closure> stop_gate_closure;  // set once, by begin_shutdown
  };
  std::shared_ptr<Inner> inner_;
};

// A handle that does not keep the application alive. Callbacks stored in the application's own
// managed state take one: a full handle there would make the application own itself and never be
// freed.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : inner_(app.inner_), runtime_(app.inner_->runtime) {}
  // The application while it is alive, else none.
  std::optional<AppHandle> lock() const {
    if (auto inner = inner_.lock()) return AppHandle(std::move(inner));
    return std::nullopt;
  }
  // True once the application is gone and its runtime with it: the runtime's threads have all been
  // joined, by the thread that let go of the last handle or, when that was one of the runtime's
  // own, by a thread the process's list of owned threads holds (common/owned_threads.h).
  bool ended() const { return inner_.expired() && runtime_.expired(); }

 private:
  std::weak_ptr<AppHandle::Inner> inner_;
  std::weak_ptr<AsyncRuntime> runtime_;
};

}  // namespace app
