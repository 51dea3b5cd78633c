/*
 * Runs the loopback HTTP server that receives the identity service's redirects. Starting it binds
 * the port and spawns the accept loop; each request then goes through callback_handler to
 * handle_kinde_callback, which only decides the status, page and event address, and the handler
 * emits the event and responds. The process-wide ServerState, guarded by its mutex, joins the two
 * halves: callers share one start through it, and requests read the bound port from it.
 */
#include "sync/auth_callback_server.h"

#include <boost/asio/error.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "app/async_runtime.h"
#include "common/os_error.h"
#include "log/logging.h"
#include "net/loopback_http_server.h"
#include "sync/auth_callback.h"
#include "sync/auth_callback_page.h"

namespace auth_callback {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kSignOutName = "quillbay_action";
constexpr std::string_view kSignOutValue = "logout";

// Calls fn(name, value) for each "&"-separated piece of a raw query, split at its first "=" (a
// piece without one has an empty value, which neither check below accepts); fn returns true to
// stop.
template <class Fn>
void for_each_parameter(std::string_view query, Fn&& fn) {
  // The end is tested after the call, so an empty query still gives one call with an empty name
  // and value. "a=1&b" gives ("a", "1") and then ("b", "").
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (fn(piece.substr(0, eq), value) || amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

// A sign-in redirect carries the "state" the page sent with its request, exactly once.
bool has_one_state(std::string_view query) {
  // Every piece is visited, because a second "state" may come later. "state=a&state=b" counts two
  // and fails; "state=" counts one and fails for its empty value.
  int states = 0;
  bool non_empty = false;
  for_each_parameter(query, [&](std::string_view name, std::string_view value) {
    if (name == "state") {
      ++states;
      non_empty = !value.empty();
    }
    return false;
  });
  return states == 1 && non_empty;
}

std::string socket_address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string error_text(const boost::system::error_code& ec) {
  // Operating system codes get the application's own wording; codes of other categories, such as
  // Asio's own, keep their category's message.
  if (ec.category() == boost::system::system_category()) return common::os_error_text(ec.value());
  return ec.message();
}

std::string bind_failure(uint16_t port, const boost::system::error_code& ec) {
  const std::string where = "[Auth] Failed to bind Kinde callback server on http://" + socket_address(port) + ": ";
  if (ec == boost::asio::error::address_in_use)
    return where +
           "address already in use. Another Quillbay instance, often the installed /Applications app, is probably "
           "already running. Quit that app or set QUILLBAY_AUTH_CALLBACK_PORT to an allowed Kinde redirect port. "
           "Original error: " +
           error_text(ec);
  return where + error_text(ec);
}

void send_callback_event(const app::WeakAppHandle& weak_app, const std::string& callback_url) {
  // The handler holds the application weakly, so it does not keep it alive. Once the application
  // is gone the event is dropped, but the browser still gets its answer.
  auto app = weak_app.lock();
  if (!app) return;
  // An exception from emit stops here, so callback_handler can still send the response.
  try {
    app->emit(kCallbackEvent, common::Json(callback_url));
  } catch (const std::exception& e) {
    logging::backend_log(std::string("[Auth] Failed to emit Kinde callback event: ") + e.what());
  }
}

loopback_http::Handler callback_handler(app::WeakAppHandle weak_app) {
  return [weak_app = std::move(weak_app)](loopback_http::Request&& request, loopback_http::Responder respond) {
    // The views passed on below point into the request. The answer does not depend on them: its
    // address is a string of its own and its page is a static.
    const auto& raw_method = request.method_string();
    const auto& raw_target = request.target();
    auto answer = handle_kinde_callback(std::string_view(raw_method.data(), raw_method.size()),
                                        std::string_view(raw_target.data(), raw_target.size()));
    if (answer.callback_url) send_callback_event(weak_app, *answer.callback_url);
    auto response = loopback_http::empty_response(request, answer.status);
    // HTTP requires a 405 answer to name the methods the resource allows.
    if (answer.status == 405) response.set(http::field::allow, "GET");
    if (answer.page) {
      response.set(http::field::content_type, boost::beast::string_view(kPageContentType.data(), kPageContentType.size()));
      response.body() = loopback_http::AnswerText::lasting(*answer.page);  // built once, never changed
    }
    respond(std::move(response));
  };
}

// A callback is a short GET, and a client that sends nothing for ten seconds is gone. A browser
// opens a few connections; 64 leave room for it while keeping a flood far below the process's
// file descriptor limit.
constexpr loopback_http::Limits kLimits{16 * 1024, 16 * 1024, std::chrono::seconds(10), 64};

// The one server of the process: the running one, or the start in progress that later callers
// wait for.
struct ServerState {
  std::mutex mutex;
  // Does not own the server: when its last owner is gone, or it has stopped, the next call starts
  // a new one.
  std::weak_ptr<loopback_http::Server> server;
  // Has a value only while one caller is starting the server; the future is shared so that any
  // number of callers can wait on it.
  std::optional<std::shared_future<Result<std::string>>> starting;
};

ServerState& server_state() {
  static ServerState state;
  return state;
}

Result<std::shared_ptr<loopback_http::Server>> start_server(const app::AppHandle& app, uint16_t port,
                                                            const loopback_http::Limits& limits) {
  const std::string address = "http://" + socket_address(port);
  logging::backend_log("[Auth] Starting Kinde callback server on " + address);
  auto bound = loopback_http::Server::bind(app.runtime().io(), port, limits, callback_handler(app::WeakAppHandle(app)));
  if (!bound) {
    auto message = bind_failure(port, bound.error());
    logging::backend_log(message);
    return fail(std::move(message));
  }
  std::shared_ptr<loopback_http::Server> server = std::move(*bound);
  // The server lives on the application's executor, so it ends when the application shuts down.
  app::AppHandle(app).add_service_stop([weak = std::weak_ptr(server)] {
    // Held weakly, so the registered stop does not prolong the server's life.
    if (auto server = weak.lock()) server->stop();
  });
  // The task captures a shared pointer, since ServerState and the stop callback hold only weak
  // ones.
  app.runtime().spawn([server, address] {
    logging::backend_log("[Auth] Kinde callback server listening on " + address);
    server->serve([](const boost::system::error_code& ec) {
      logging::backend_log("[Auth] Kinde callback server error: " + error_text(ec));
    });
  });
  return server;
}

}  // namespace

bool is_sign_out_query(std::string_view query) {
  bool sign_out = false;
  for_each_parameter(query, [&](std::string_view name, std::string_view value) {
    // Returning the match itself ends the walk at once, so a later piece cannot reset it to false.
    sign_out = name == kSignOutName && value == kSignOutValue;
    return sign_out;
  });
  return sign_out;
}

CallbackAnswer handle_kinde_callback(std::string_view method, std::string_view target) {
  const size_t mark = target.find('?');
  // The path is judged before the method, so a POST to an unknown path gets 404 and not 405.
  if (target.substr(0, mark) != kCallbackPath) return CallbackAnswer{404, nullptr, std::nullopt};
  if (method != "GET") return CallbackAnswer{405, nullptr, std::nullopt};
  const std::optional<std::string_view> query =
      mark == std::string_view::npos ? std::nullopt : std::optional(target.substr(mark + 1));
  // Sign-out is looked for first and needs no "state"; a query that has both is treated as a
  // sign-out.
  const bool sign_out = query && is_sign_out_query(*query);
  // A target without "?" is checked as an empty query, which has no "state", and so gets 400.
  if (!sign_out && !has_one_state(query.value_or(""))) return CallbackAnswer{400, nullptr, std::nullopt};
  std::string callback_url = auth_callback_server_base_url();
  if (query) {
    callback_url += '?';
    callback_url += *query;
  }
  return CallbackAnswer{200, sign_out ? &sign_out_page() : &sign_in_page(), std::move(callback_url)};
}

std::string auth_callback_server_base_url() {
  auto& state = server_state();
  // The mutex is not recursive, so this must not be called with it held; the start code below
  // builds the address from the port directly instead.
  std::lock_guard lock(state.mutex);
  auto server = state.server.lock();
  if (server && !server->stopped()) return auth_callback_base_url(server->port());
  return auth_callback_base_url();
}

Result<std::string> ensure_auth_callback_server_started(const app::AppHandle& app) {
  return ensure_auth_callback_server_started(app, kLimits);
}

Result<std::string> ensure_auth_callback_server_started(const app::AppHandle& app, const loopback_http::Limits& limits) {
  auto& state = server_state();
  std::promise<Result<std::string>> outcome;
  {
    std::unique_lock lock(state.mutex);
    if (auto server = state.server.lock(); server && !server->stopped()) return auth_callback_base_url(server->port());
    if (state.starting) {
      // The future is copied under the lock, because the starting caller clears the member. The
      // wait happens unlocked, because that caller needs the mutex to finish.
      auto pending = *state.starting;
      lock.unlock();
      return pending.get();
    }
    // From here this call owns the start: others wait on this future until starting is cleared and
    // outcome is set below. The bind itself runs without the lock.
    state.starting = outcome.get_future().share();
  }
  const uint16_t port = auth_callback_port();
  Result<std::shared_ptr<loopback_http::Server>> started = fail("[Auth] Kinde callback server failed to start");
  // An exception becomes a failed result, so the steps below still run and the waiting callers get
  // an answer.
  try {
    started = start_server(app, port, limits);
  } catch (const std::exception& e) {
    started = fail(std::string("[Auth] Kinde callback server failed to start: ") + e.what());
  }
  {
    // The server is recorded and the start cleared under one lock, so no caller can find neither
    // after a success and bind a second time. After a failure both are empty, which lets the next
    // call retry.
    std::lock_guard lock(state.mutex);
    if (started) state.server = *started;
    state.starting.reset();
  }
  // The port the server bound: the configured one, or the one the system chose for port 0.
  Result<std::string> answer = started ? Result<std::string>(auth_callback_base_url((*started)->port()))
                                       : Result<std::string>(fail(started.error()));
  // Wakes the waiting callers, who get the same address or error as this one.
  outcome.set_value(answer);
  return answer;
}

}  // namespace auth_callback
