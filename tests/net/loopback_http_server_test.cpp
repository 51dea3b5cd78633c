// The loopback HTTP listener over real sockets: where it binds, a held port, keep-alive with the
// raw target, the bounds on one request and on open connections, answers from another thread and
// stopping.
#include "net/loopback_http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/idle_connections.h"
#include "support/process_probe.h"

namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using loopback_http::Limits;
using loopback_http::Request;
using loopback_http::Responder;
using loopback_http::Server;

// An io_context with two threads, as the application's executor.
class Executor {
 public:
  Executor() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Executor() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A plain blocking client socket on 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close while a large request is still going out
      sent += static_cast<size_t>(n);
    }
  }

  // Reads until the buffered text holds `count` complete answers (by Content-Length) or the
  // server closes; the time-out only guards against a hang.
  std::string read_answers(int count, std::chrono::milliseconds timeout = test_support::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (complete_answers() < count) {
      if (!read_some(deadline)) break;
    }
    return received_;
  }

  // True when the server closes the connection (end of stream or reset) before the deadline.
  bool closed_by_server(std::chrono::milliseconds timeout = test_support::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_some(deadline)) return eof_;
    }
    return false;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int complete_answers() const {
    int count = 0;
    size_t at = 0;
    while (true) {
      size_t head_end = received_.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return count;
      size_t length_at = received_.find("Content-Length: ", at);
      size_t length = 0;
      if (length_at != std::string::npos && length_at < head_end) length = std::stoul(received_.substr(length_at + 16));
      if (received_.size() < head_end + 4 + length) return count;
      at = head_end + 4 + length;
      ++count;
    }
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// Answers every request at once with its method and raw target, and keeps the targets seen.
struct EchoTargets {
  std::mutex mutex;
  std::vector<std::string> targets;

  loopback_http::Handler handler() {
    return [this](Request&& request, Responder respond) {
      std::string target(request.target());
      {
        std::lock_guard lock(mutex);
        targets.push_back(target);
      }
      auto response = loopback_http::empty_response(request, 200);
      response.body() = std::string(request.method_string()) + " " + target + " " + request.body();
      respond(std::move(response));
    };
  }
  size_t seen() {
    std::lock_guard lock(mutex);
    return targets.size();
  }
};

std::shared_ptr<Server> serve(Executor& executor, loopback_http::Handler handler, Limits limits = {}) {
  auto server = Server::bind(executor.io(), 0, limits, std::move(handler));
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return nullptr;
  (*server)->serve([](const boost::system::error_code& ec) { ADD_FAILURE() << "serving failed: " << ec.message(); });
  return *server;
}

TEST(LoopbackHttpServer, BindsTheLoopbackAddressOnlyAndRefusesAHeldPort) {
  Executor executor;
  auto first = Server::bind(executor.io(), 0, {}, [](Request&&, Responder) {});
  ASSERT_TRUE(first);
  const uint16_t port = (*first)->port();
  ASSERT_NE(port, 0);

  // Only 127.0.0.1 answers: the same port on another local address is not listened on.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(port);
  other.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2, also loopback
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(probe);

  // A second listener on the port is refused (no SO_REUSEPORT sharing), with the kind callers test.
  auto second = Server::bind(executor.io(), port, {}, [](Request&&, Responder) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boost::asio::error::address_in_use);

  // Once the first is stopped, the port binds again at once.
  (*first)->stop();
  first->reset();
  std::shared_ptr<Server> again;
  EXPECT_TRUE(test_support::eventually([&] {  // the close is posted to the executor
    auto bound = Server::bind(executor.io(), port, {}, [](Request&&, Responder) {});
    if (bound) again = *bound;
    return again != nullptr;
  }));
}

TEST(LoopbackHttpServer, KeepsAConnectionAliveAndHandsOverTheRawTarget) {
  EchoTargets echo;  // outlives the executor, whose threads run its handler
  Executor executor;
  auto server = serve(executor, echo.handler());
  ASSERT_TRUE(server);
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  client.send("GET /a%2Fb/../c?x=1+2&y=%41#f HTTP/1.1\r\nHost: x\r\n\r\n"
              "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  const std::string answers = client.read_answers(2);
  EXPECT_NE(answers.find("GET /a%2Fb/../c?x=1+2&y=%41#f "), std::string::npos) << answers;
  EXPECT_NE(answers.find("POST /p body"), std::string::npos) << answers;
  EXPECT_EQ(echo.seen(), 2u);

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  Client once(server->port());
  once.send("GET /one HTTP/1.0\r\n\r\n");
  EXPECT_NE(once.read_answers(1).find("HTTP/1.0 200 OK"), std::string::npos);
  EXPECT_TRUE(once.closed_by_server());
}

TEST(LoopbackHttpServer, ClosesRequestsPastTheirBoundsWithoutHandlingThem) {
  EchoTargets echo;  // outlives the executor, whose threads run its handler
  Executor executor;
  Limits limits;
  // Silent clients wait this out; a request sent whole is read well within it on a busy machine.
  limits.read_timeout = 2s;
  limits.body_bytes = 1024;
  auto server = serve(executor, echo.handler(), limits);
  ASSERT_TRUE(server);

  const std::string long_target = "/" + std::string(16 * 1024, 'a');
  const std::string big_header = "X-Big: " + std::string(16 * 1024, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"request line over the header bound", "GET " + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header block over the header bound", "GET / HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n"},
      {"body over the body bound", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'c')},
      {"a request that does not parse", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n"},
      {"a client silent after connecting", ""},
      {"a client silent within its request", "GET / HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& c : cases) {
    Client client(server->port());
    ASSERT_TRUE(client.connected()) << c.what;
    client.send(c.bytes);
    EXPECT_TRUE(client.closed_by_server()) << c.what;
    EXPECT_EQ(client.read_answers(1, 0ms), "") << c.what << ": no answer";
  }
  EXPECT_EQ(echo.seen(), 0u);

  // Just within the bounds is served: a header block of almost 16 KiB, a body of exactly 1 KiB.
  Client fits(server->port());
  fits.send("POST / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(15 * 1024, 'b') +
            "\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'c'));
  EXPECT_NE(fits.read_answers(1).find("200 OK"), std::string::npos);
  EXPECT_EQ(echo.seen(), 1u);
}

TEST(LoopbackHttpServer, HoldsAtMostItsConnectionsAndANewcomerTakesTheOldestOnesPlace) {
  EchoTargets echo;  // outlives the executor, whose threads run its handler
  Executor executor;
  Limits limits;
  limits.max_connections = 8;
  limits.read_timeout = 10min;  // within the test only the cap closes an idle connection
  auto server = serve(executor, echo.handler(), limits);
  ASSERT_TRUE(server);
  const size_t fds_before = test_support::open_fd_count();

  test_support::IdleConnections flood(server->port(), 8 + 50);
  ASSERT_EQ(flood.connected(), 58u);
  // A request after the flood is served: its connection took the place of an idle one.
  Client client(server->port());
  client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_answers(1).find("GET /after"), std::string::npos);
  // The server accepted every connection of the flood before that one, and holds no more than 8.
  EXPECT_LE(server->open_connections(), 8u);

  // The oldest 51 of the flood were closed, their descriptors with them; the newest 7 are held.
  EXPECT_TRUE(test_support::eventually([&] { return flood.closed_by_server() == 51; })) << flood.closed_by_server();
  EXPECT_TRUE(flood.closed(0));
  EXPECT_TRUE(flood.closed(50));
  EXPECT_FALSE(flood.closed(51));
  // This process holds the 59 client ends and the server's 8.
  EXPECT_TRUE(test_support::eventually([&] { return test_support::open_fd_count() <= fds_before + 59 + 8; }))
      << test_support::open_fd_count() - fds_before;
}

TEST(LoopbackHttpServer, AnswersFromAnotherThreadAndStopClosesEverything) {
  Executor executor;
  std::mutex mutex;
  std::vector<std::thread> workers;
  auto server = serve(executor, [&](Request&& request, Responder respond) {
    if (request.target() == "/drop") return;  // the responder goes unanswered
    std::lock_guard lock(mutex);
    workers.emplace_back([respond = std::move(respond), version = request.version()]() mutable {
      std::this_thread::sleep_for(50ms);
      loopback_http::Response response{http::status::accepted, version};
      response.body() = "later";
      respond(std::move(response));
    });
  });
  ASSERT_TRUE(server);

  Client later(server->port());
  later.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = later.read_answers(1);
  EXPECT_NE(answer.find("HTTP/1.1 202 Accepted"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("later"));

  Client dropped(server->port());
  dropped.send("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(dropped.closed_by_server());

  // An idle keep-alive connection and the listening socket both end with stop().
  Client idle(server->port());
  idle.send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.read_answers(1);
  server->stop();
  EXPECT_TRUE(server->stopped());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(later.closed_by_server());
  Client refused(server->port());
  EXPECT_FALSE(refused.connected() && !refused.closed_by_server());

  for (auto& t : workers) t.join();
}

}  // namespace
