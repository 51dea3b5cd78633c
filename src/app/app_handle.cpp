#include "app/app_handle.h"

#include "app/async_runtime.h"
#include "common/owned_threads.h"

namespace app {

AppHandle::AppHandle(AppOptions options) : inner_(std::make_shared<Inner>()) {
  if (!options.clock) options.clock = common::system_clock();
  inner_->runtime = std::make_shared<AsyncRuntime>(options.worker_threads);
  inner_->options = std::move(options);
}

AppHandle::Inner::~Inner() {
  // The last handle can go away inside a task on the runtime itself (an asynchronous command that
  // outlives its caller). A thread cannot join itself, so the runtime is then shut down from a
  // thread of its own, one the process's list keeps: the shutdown and the front door's exit join
  // it, and it joins every thread of the runtime, so none runs on into the process's exit.
  if (runtime && runtime->on_runtime_thread()) {
    common::owned_threads::start([rt = std::move(runtime)] { rt->shutdown(); });
  }
}

void AppHandle::emit(std::string_view event, const common::Json& payload) const {
  EventSink sink;
  {
    std::lock_guard lock(inner_->sink_mutex);
    sink = inner_->options.event_sink;
  }
  if (sink) sink(event, payload);
}

bool AppHandle::send_channel(uint32_t channel, std::string_view message_json) const {
  ChannelSink sink;
  {
    std::lock_guard lock(inner_->sink_mutex);
    sink = inner_->options.channel_sink;
  }
  return sink && sink(channel, message_json);
}

void AppHandle::add_service_stop(std::function<void()> stop) {
  {
    std::lock_guard lock(inner_->stops_mutex);
    if (!inner_->services_stopped) {
      inner_->service_stops.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void AppHandle::begin_shutdown() {
  std::call_once(inner_->stop_gate_closing,
                 [&] { inner_->stop_gate_closure = std::make_unique<stop_gate::Closure>(); });
}

void AppHandle::stop_services() {
  begin_shutdown();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(inner_->stops_mutex);
    inner_->services_stopped = true;
    stops.swap(inner_->service_stops);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

void AppHandle::set_event_sink(EventSink sink) {
  std::lock_guard lock(inner_->sink_mutex);
  inner_->options.event_sink = std::move(sink);
}

void AppHandle::set_channel_sink(ChannelSink sink) {
  std::lock_guard lock(inner_->sink_mutex);
  inner_->options.channel_sink = std::move(sink);
}

}  // namespace app
