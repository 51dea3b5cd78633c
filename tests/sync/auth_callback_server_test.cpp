// The sign-in callback server: its logo and pages, how it routes a request, how concurrent starts
// share one outcome, and the server the command starts in the harness, reached with curl and raw
// sockets (answers, events, the log, a held port, an oversized request).
#include "sync/auth_callback_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "log/logging.h"
#include "net/loopback_http_server.h"
#include "support/eventually.h"
#include "support/idle_connections.h"
#include "support/invoke_session.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "sync/auth_callback.h"
#include "sync/auth_callback_page.h"

namespace {

using namespace std::chrono_literals;
using common::Json;
namespace fs = std::filesystem;

// Counts matches that do not overlap, because each search resumes after the end of the previous
// match: "aa" occurs twice in "aaaa". The part must not be empty, or the position would not
// advance and the loop would not end.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Each byte goes through uint8_t first, since a plain char may be signed and a byte of 0x80 or
// more would then fill the higher bits with ones. The bytes 00 00 01 F4 give 256 + 244 = 500. The
// caller must make sure that at + 3 is still inside the view.
uint32_t big_endian_u32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The fixed offsets follow the PNG layout: an 8-byte signature, a 4-byte chunk length, the type
// IHDR at 12, the width at 16, the height at 20 and five format bytes from 24. The size is checked
// with ASSERT first, so none of the later reads can run past the end.
TEST(AuthCallbackPage, TheLogoIsA500By100RgbaPngEncodedOnce) {
  const std::string_view png = auth_callback::auth_callback_logo_png();
  ASSERT_EQ(png.size(), 33176u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian_u32(png, 16), 500u);
  EXPECT_EQ(big_endian_u32(png, 20), 100u);
  // The explicit length is needed: a view made from the literal alone would end at its first zero
  // byte and compare two bytes instead of five.
  EXPECT_EQ(png.substr(24, 5), std::string_view("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA, not interlaced

  const std::string& uri = auth_callback::auth_callback_logo_data_uri();
  // This size follows from the image's: 33176 bytes make 11059 groups of three, the last one
  // padded, so 44236 base64 characters, and the prefix adds 22.
  EXPECT_EQ(uri.size(), 44258u);
  ASSERT_TRUE(uri.starts_with("data:image/png;base64,"));
  EXPECT_EQ(common::base64::decode(std::string_view(uri).substr(22)).value_or(""), png);
  // Comparing addresses rather than text shows that a second call returns the same string object
  // instead of building another.
  EXPECT_EQ(&auth_callback::auth_callback_logo_data_uri(), &uri) << "encoded once";
}

TEST(AuthCallbackPage, BothPagesFillTheirSlotsInOrderAndCarryNoScript) {
  struct Case {
    const std::string& page;
    std::vector<std::string> in_order;
  };
  const std::string logo = "<img src=\"" + auth_callback::auth_callback_logo_data_uri() + "\" alt=\"Quillbay logo\">";
  const Case cases[] = {
      {auth_callback::sign_in_page(),
       {"<meta charset=\"utf-8\">", "<title>Quillbay sign in complete</title>", "<style>", "<main>", logo,
        "<h1>You are signed in to Quillbay</h1>", "<p>You can close this tab and return to the app.</p>", "</main>"}},
      {auth_callback::sign_out_page(),
       {"<meta charset=\"utf-8\">", "<title>Quillbay sign out complete</title>", "<style>", "<main>", logo,
        "<h1>You are signed out from Quillbay.</h1>", "<p>You can close this tab.</p>", "</main>"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.page.starts_with("<!doctype html>"));
    // Each search starts where the previous match ended, so a part that occurs only before its
    // predecessor counts as missing. That is how the test checks the order as well as the
    // presence.
    size_t at = 0;
    for (const auto& part : c.in_order) {
      size_t found = c.page.find(part, at);
      // This has to be an ASSERT: going on with npos would wrap the next start position round to a
      // small number and search from near the beginning of the page again.
      ASSERT_NE(found, std::string::npos) << part << " missing or out of order";
      at = found + part.size();
    }
    EXPECT_EQ(c.page.find("<script"), std::string::npos);
    // The logo was found above with its complete data URI, so a count of one means that the page
    // has no other image.
    EXPECT_EQ(count_of(c.page, "<img"), 1u);
  }
}

// Shared by the tests that set the port variable in their own process. It is removed after each
// test, so that a port chosen by one does not carry over into the next.
class CallbackPortEnv : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QUILLBAY_AUTH_CALLBACK_PORT"); }

  // An application in dir whose events are kept in events().
  app::AppHandle app_keeping_events(const std::filesystem::path& dir) {
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(dir);
    // The sink ignores the event's name and keeps each payload, so a test that compares events()
    // with an exact list also notices an event of another kind. It takes the lock because it may
    // run on a worker thread while the test reads. It captures the fixture and must not be called
    // once that is gone.
    options.event_sink = [this](std::string_view, const Json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(payload);
    };
    options.worker_threads = 2;
    return app::AppHandle(std::move(options));
  }
  // Returns a copy made under the lock, so the caller can compare it while further events arrive.
  std::vector<Json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

 private:
  std::mutex events_mutex_;
  std::vector<Json> events_;
};

// Calls the handler directly, with no server or socket. The variable's value has a leading plus
// sign while the expected address has none, so the port is parsed and printed again, not pasted in
// as text.
TEST_F(CallbackPortEnv, RoutesByPathMethodAndTheRawQuery) {
  setenv("QUILLBAY_AUTH_CALLBACK_PORT", "+34118", 1);
  const std::string base = "http://127.0.0.1:34118/kinde/callback";
  enum Page { none, sign_in, sign_out };
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    Page page;
    const char* event;  // the payload after the base address; null: no event
  };
  // Expected events repeat the query byte for byte: %20 and + stay undecoded. The marker has to
  // fill a whole piece between ampersands, so "quillbay_action=logout=1" is an ordinary sign-in
  // that needs a state. POST gets 405 on the callback path but 404 elsewhere, which shows that the
  // path is judged before the method.
  const Case cases[] = {
      {"GET", "/kinde/callback?code=abc&state=xyz", 200, sign_in, "?code=abc&state=xyz"},
      {"GET", "/kinde/callback?state=a%20b&code=x+y&scope=openid%20email", 200, sign_in,
       "?state=a%20b&code=x+y&scope=openid%20email"},
      {"GET", "/kinde/callback?error=access_denied&state=s1", 200, sign_in, "?error=access_denied&state=s1"},
      // Sign-out redirects carry no state; the marker is matched on its raw bytes, anywhere.
      {"GET", "/kinde/callback?quillbay_action=logout", 200, sign_out, "?quillbay_action=logout"},
      {"GET", "/kinde/callback?a=1&quillbay_action=logout&b", 200, sign_out, "?a=1&quillbay_action=logout&b"},
      {"GET", "/kinde/callback?state=s&quillbay_action=LOGOUT", 200, sign_in, "?state=s&quillbay_action=LOGOUT"},
      {"GET", "/kinde/callback?state=s&quillbay_action=logout=1", 200, sign_in, "?state=s&quillbay_action=logout=1"},
      {"GET", "/kinde/callback?state=s&quillbay%5Faction=logout", 200, sign_in, "?state=s&quillbay%5Faction=logout"},
      // A sign-in redirect without exactly one non-empty state is refused.
      {"GET", "/kinde/callback", 400, none, nullptr},
      {"GET", "/kinde/callback?", 400, none, nullptr},
      {"GET", "/kinde/callback?code=abc", 400, none, nullptr},
      {"GET", "/kinde/callback?code=abc&state=", 400, none, nullptr},
      {"GET", "/kinde/callback?code=abc&state", 400, none, nullptr},
      {"GET", "/kinde/callback?state=a&state=b", 400, none, nullptr},
      {"GET", "/kinde/callback?quillbay_action=LOGOUT", 400, none, nullptr},
      // Only GET on the exact path is routed.
      {"POST", "/kinde/callback?code=abc&state=xyz", 405, none, nullptr},
      {"HEAD", "/kinde/callback?code=abc&state=xyz", 405, none, nullptr},
      {"GET", "/kinde/callback/?code=abc&state=xyz", 404, none, nullptr},
      {"GET", "/kinde/Callback?code=abc&state=xyz", 404, none, nullptr},
      {"GET", "/", 404, none, nullptr},
      {"POST", "/elsewhere", 404, none, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = auth_callback::handle_kinde_callback(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    const std::string* page =
        c.page == sign_in ? &auth_callback::sign_in_page() : c.page == sign_out ? &auth_callback::sign_out_page() : nullptr;
    // Compares pointers: the answer must refer to the shared page object itself, and must be null
    // for a refused request.
    EXPECT_EQ(answer.page, page);
    if (c.event) EXPECT_EQ(answer.callback_url, base + c.event);
    else EXPECT_EQ(answer.callback_url, std::nullopt);
  }
}

// A socket that holds a port on 127.0.0.1 (bound and listening, as another instance would).
class PortHolder {
 public:
  // The port in the address stays zero, so the kernel picks a free one, and getsockname reads back
  // which it was. The three calls run in this order because each needs the one before it. A
  // failure is recorded with ADD_FAILURE, as a constructor cannot use the ASSERT macros, which
  // return from the function.
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "could not hold a port";
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { release(); }
  uint16_t port() const { return port_; }
  // May be called more than once: fd_ becomes -1 after the close, so the destructor does not close
  // a descriptor number that has since been given to something else. port_ is kept, and port()
  // still answers after the release.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The tests compare this text exactly, so a change of wording in the server has to be made here
// too. Error 98 is Linux's number for an address in use.
std::string address_in_use_message(uint16_t port) {
  return "[Auth] Failed to bind Kinde callback server on http://127.0.0.1:" + std::to_string(port) +
         ": address already in use. Another Quillbay instance, often the installed /Applications app, is probably "
         "already running. Quit that app or set QUILLBAY_AUTH_CALLBACK_PORT to an allowed Kinde redirect port. "
         "Original error: Address already in use (os error 98)";
}

// Goes through three stages on one port: held by another socket, freed, and given up by the first
// application's shutdown. Each stage would fail if the outcome of the one before it were
// remembered for good.
TEST_F(CallbackPortEnv, CallersDuringAFailedStartShareItsFailureAndALaterCallStartsAgain) {
  PortHolder holder;
  setenv("QUILLBAY_AUTH_CALLBACK_PORT", std::to_string(holder.port()).c_str(), 1);
  test_support::TempDir dir;
  app::AppHandle app = app_keeping_events(dir.path());

  // None of the callers is told the address of a server that is not there.
  std::vector<std::future<Result<std::string>>> calls;
  // launch::async gives each call a thread of its own; the default policy could put the calls off
  // until get() and run them one after another. The tasks use app by reference. calls is declared
  // after app, so on an early return its futures, whose destructors wait for their tasks, go
  // first.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return auth_callback::ensure_auth_callback_server_started(app); }));
  for (auto& call : calls) {
    auto outcome = call.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), address_in_use_message(holder.port()));
  }

  holder.release();
  const std::string base = "http://127.0.0.1:" + std::to_string(holder.port()) + "/kinde/callback";
  // The old futures were used up by get(), and a second get() on them would be undefined, so they
  // must go before the next loop reads the vector.
  calls.clear();
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return auth_callback::ensure_auth_callback_server_started(app); }));
  // The four calls must agree on the address, whether a call shares a start in progress or comes
  // after it has finished.
  for (auto& call : calls) EXPECT_EQ(call.get().value_or("<failed>"), base);

  auto fetched = test_support::run_command({"curl", "-s", "--max-time", "20", base + "?state=s1"});
  EXPECT_NE(fetched.out.find("You are signed in to Quillbay"), std::string::npos) << fetched.err;
  // Nothing waits here, so the check depends on the event reaching the sink before curl has its
  // complete answer. It also has to stay above the shutdown loop, whose requests may still be
  // answered and would add events.
  EXPECT_EQ(events(), std::vector<Json>{Json(base + "?state=s1")});

  // The application's shutdown stops the server; the next application starts its own.
  app.stop_services();
  // The port may stay open for a moment after stop_services returns, so this asks again until curl
  // fails, at most 500 times. Running out of attempts ends the loop silently; the request after it
  // makes the actual check.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (test_support::run_command({"curl", "-s", "--max-time", "5", base + "?state=s1"}).exit_code != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(test_support::run_command({"curl", "-s", "--max-time", "5", base + "?state=s1"}).exit_code, 0);
  test_support::TempDir other_dir;
  app::AppOptions other_options;
  other_options.dirs = platform::app_dirs_under(other_dir.path());
  app::AppHandle other(std::move(other_options));
  // The variable still names the same port, so the same address is expected, now from a server
  // that belongs to the second application.
  EXPECT_EQ(auth_callback::ensure_auth_callback_server_started(other).value_or("<failed>"), base);
  other.stop_services();
}

TEST_F(CallbackPortEnv, AFloodOfIdleConnectionsIsHeldToTheCapAndTheBrowserIsStillServed) {
  setenv("QUILLBAY_AUTH_CALLBACK_PORT", "0", 1);
  test_support::TempDir dir;
  app::AppHandle app = app_keeping_events(dir.path());
  loopback_http::Limits limits;
  limits.max_connections = 8;
  // With a short read timeout, idle connections would also be closed for their age, and the exact
  // count of closed ones below would depend on timing.
  limits.read_timeout = 10min;  // within the test only the cap closes an idle connection
  const auto started = auth_callback::ensure_auth_callback_server_started(app, limits);
  ASSERT_TRUE(started) << started.error();
  const std::string base = *started;
  // Skips the 17 characters of the prefix; atoi then reads the digits and stops at the slash
  // before the path.
  const int port = std::atoi(base.c_str() + std::string("http://127.0.0.1:").size());

  // More idle connections than the cap, still open while the browser's callback comes.
  test_support::IdleConnections flood(static_cast<uint16_t>(port), 8 + 50);
  ASSERT_EQ(flood.connected(), 58u);
  auto fetched = test_support::run_command({"curl", "-s", "--max-time", "20", base + "?state=s1"});
  // Without -i curl prints the body alone, so its output can be compared with the whole page.
  EXPECT_EQ(fetched.out, auth_callback::sign_in_page()) << fetched.err;
  EXPECT_EQ(events(), std::vector<Json>{Json(base + "?state=s1")});
  // The oldest ones made room for the newer ones and for the browser's.
  EXPECT_TRUE(test_support::eventually([&] { return flood.closed_by_server() == 51; })) << flood.closed_by_server();
  // 58 idle connections and curl's one make 59, and a cap of 8 leaves 51 to close. Index 57 is the
  // last of the idle ones, so finding it open shows that the closing began at the other end.
  EXPECT_FALSE(flood.closed(57));
  app.stop_services();
}

// ---- The server the command starts, in the harness -----------------------------------------------

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// curl -i, split into the status, the header block and the body.
HttpAnswer curl(const std::vector<std::string>& args) {
  // Without -f curl exits with 0 for a 4xx answer too, so refused requests come back as normal
  // answers and a non-zero code means that the exchange itself failed. The time limit keeps a
  // silent server from blocking the test.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test_support::run_command(argv);
  HttpAnswer answer;
  const size_t end = result.out.find("\r\n\r\n");
  if (result.exit_code != 0 || end == std::string::npos) {
    ADD_FAILURE() << "curl failed: " << result.exit_code << " " << result.err;
    return answer;
  }
  // Keeps the line break that ends the last header, so a search for "\r\nName: value\r\n" finds a
  // header in that place as well. The body starts after all four separator characters.
  answer.head = result.out.substr(0, end + 2);
  answer.body = result.out.substr(end + 4);
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi reads from 9 and stops after 200.
  answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
  return answer;
}

// Sends raw bytes and reports whether the server closed the connection without answering.
bool closed_without_answer(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection is reported as false, so a server that is not there cannot pass for one
  // that closed the connection.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  for (size_t sent = 0; sent < bytes.size();) {
    // The server may close while the padding is still being sent. MSG_NOSIGNAL turns the SIGPIPE
    // that would end the test process into an error, and the loop then stops and goes on to look
    // at how the connection ended.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  pollfd p{fd, POLLIN, 0};
  char buffer[256];
  // A recv of 0 is an orderly close and a negative one a reset, as happens when a server closes
  // with input unread; both count as closed. One byte or more is an answer, and 20 seconds of
  // silence makes the result false.
  const bool closed = ::poll(&p, 1, 20'000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) <= 0;
  ::close(fd);
  return closed;
}

// A file that cannot be opened gives an empty string, so a search for an expected line then fails
// the test at that check.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The port is taken before the session starts, so that the first command is certain to be refused.
// The session gets its variables as arguments, so this process's environment stays unchanged and
// the fixture is not needed.
TEST(AuthCallbackHarness, TheCommandStartsOneServerThatAnswersTheBrowserAndTellsThePage) {
  test_support::TempDir dir;
  PortHolder holder;
  const uint16_t port = holder.port();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const std::string base = address + "/kinde/callback";
  const fs::path log = dir / "logs" / "backend.log";
  test_support::InvokeSession session(dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()},
                                                     {"QUILLBAY_AUTH_CALLBACK_PORT", std::to_string(port)}});

  // Held by another socket: the exact failure, logged; once the port is free the same call starts.
  const Json refused = session.call_raw("ensure_auth_callback_server_started", Json::object());
  EXPECT_EQ(refused.value("error", ""), address_in_use_message(port)) << refused.dump();
  EXPECT_NE(read_text(log).find(address_in_use_message(port)), std::string::npos);
  holder.release();
  EXPECT_EQ(session.call("ensure_auth_callback_server_started", Json::object()), base);
  // A repeated call must give the same address without a second start; the counts in the log at
  // the end confirm that.
  EXPECT_EQ(session.call("ensure_auth_callback_server_started", Json::object()), base);
  EXPECT_EQ(session.call("get_auth_callback_base_url", Json::object()), base);

  // Sign-in: the page, and the event with the raw query.
  HttpAnswer signed_in = curl({base + "?code=abc&state=xyz"});
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_NE(signed_in.head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos)
      << signed_in.head;
  EXPECT_EQ(signed_in.body, auth_callback::sign_in_page());
  // Sign-out: the other page, the event still sent; a marker in another case is a sign-in.
  HttpAnswer signed_out = curl({base + "?quillbay_action=logout"});
  EXPECT_EQ(signed_out.status, 200);
  EXPECT_EQ(signed_out.body, auth_callback::sign_out_page());
  HttpAnswer upper = curl({base + "?state=s2&quillbay_action=LOGOUT"});
  EXPECT_EQ(upper.body, auth_callback::sign_in_page());

  // Unrouted and refused requests: empty answers, no event.
  for (auto [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"-X", "POST", base + "?code=abc&state=xyz"}, 405},
           {{base + "/?code=abc&state=xyz"}, 404},
           {{address + "/other"}, 404},
           {{base + "?code=abc"}, 400},
       }) {
    HttpAnswer answer = curl(args);
    EXPECT_EQ(answer.status, status) << args.back();
    EXPECT_EQ(answer.body, "") << args.back();
  }
  // A header block past 16 KiB is closed without an answer.
  EXPECT_TRUE(closed_without_answer(
      port, "GET /kinde/callback?state=big HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n"));

  // The last request marks the end: every event before it is in the output by then.
  curl({base + "?state=last"});
  // Four requests are expected to send an event: the sign-in, the sign-out, the upper-case marker
  // and the last one. The counter rises only on lines with this event's name, because && skips it
  // for others. An event from a refused request would come before the last one and show up in the
  // exact comparison below.
  int seen = 0;
  session.wait_for_line("the last callback event",
                        [&](const Json& line) { return line.value("event", "") == "kinde-auth-callback" && ++seen == 4; },
                        30s);
  std::vector<Json> events;
  for (const auto& line : session.lines())
    if (line.value("event", "") == "kinde-auth-callback") events.push_back(line["payload"]);
  EXPECT_EQ(events, (std::vector<Json>{Json(base + "?code=abc&state=xyz"), Json(base + "?quillbay_action=logout"),
                                       Json(base + "?state=s2&quillbay_action=LOGOUT"), Json(base + "?state=last")}));

  // One start logged (after the refused one), then the listening line; no query ever logged.
  EXPECT_EQ(session.finish(), 0);
  const std::string text = read_text(log);
  // The line break at the end is part of the check: a line with a path or query after the address
  // would not be counted.
  const std::string starting = "[Auth] Starting Kinde callback server on " + address + "\n";
  const std::string listening = "[Auth] Kinde callback server listening on " + address + "\n";
  EXPECT_EQ(count_of(text, starting), 2u) << text;
  EXPECT_EQ(count_of(text, listening), 1u) << text;
  // The last start must come before the listening line. If that line were missing, find would give
  // npos, the largest value, and this comparison would pass, so the count above it is needed too.
  EXPECT_LT(text.rfind(starting), text.find(listening));
  for (const char* secret : {"code=abc", "xyz", "state="}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(AuthCallbackHarness, PortZeroAnswersThePortTheSystemChose) {
  test_support::TempDir dir;
  test_support::InvokeSession session(dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()},
                                                     {"QUILLBAY_AUTH_CALLBACK_PORT", "0"}});
  const Json answered = session.call("ensure_auth_callback_server_started", Json::object());
  ASSERT_TRUE(answered.is_string()) << answered.dump();
  const std::string base = answered.get<std::string>();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(base.starts_with(prefix) && base.ends_with("/kinde/callback")) << base;
  // Zero must not be handed back as the port: the address has to carry the number that was really
  // bound, or the browser could not be sent there.
  const int port = std::atoi(base.c_str() + prefix.size());
  EXPECT_GT(port, 0) << base;
  // Asking again must return the port already chosen. A second start with port zero would normally
  // end up on a different one.
  EXPECT_EQ(session.call("ensure_auth_callback_server_started", Json::object()), base);
  EXPECT_EQ(session.call("get_auth_callback_base_url", Json::object()), base);
  // The browser reaches it there, and the page is told that address.
  EXPECT_EQ(curl({base + "?state=s1"}).status, 200);
  // The event reaches the test through the session's output, separately from curl's answer, so it
  // is waited for and not expected at once.
  const Json event = session.wait_for_line(
      "the callback event", [](const Json& line) { return line.value("event", "") == "kinde-auth-callback"; }, 30s);
  EXPECT_EQ(event.value("payload", Json()), base + "?state=s1");
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
