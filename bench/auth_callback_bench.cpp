// One sign-in callback served (request read and parsed, routed, the event sent, the sign-in page
// written) by the server the command starts, against a loopback echo that answers the same
// request with the same answer bytes (headers and page) from a plain blocking thread, over the same
// kind of socket (TCP on 127.0.0.1, one kept-alive connection each). The two run interleaved in
// blocks in one process; "ratio" is the server's time per request over the echo's (goal <= 2),
// "ratio_median" the median of the blocks' ratios.
//
// Run with --benchmark_format=json (or --benchmark_out=FILE --benchmark_out_format=json) to keep
// figures that a later run can be compared with.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "support/temp_dir.h"
#include "sync/auth_callback.h"
#include "sync/auth_callback_server.h"

namespace {

const std::string kRequest =
    "GET /kinde/callback?code=0f3c2b1a9e8d7c6b5a4f&state=5d4c3b2a1f0e HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "User-Agent: bench\r\nAccept: text/html\r\n\r\n";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sends the request and reads one whole answer (headers, then Content-Length bytes). Returns the
// answer's size, 0 when the connection failed.
size_t round_trip(int fd, std::string& buffer) {
  if (!send_all(fd, kRequest.data(), kRequest.size())) return 0;
  buffer.clear();
  size_t head_end = std::string::npos, total = 0;
  char chunk[65536];
  while (total == 0 || buffer.size() < total) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    if (total == 0 && (head_end = buffer.find("\r\n\r\n")) != std::string::npos) {
      size_t at = buffer.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return 0;
      total = head_end + 4 + std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    }
  }
  return buffer.size();
}

// The floor: reads a request up to the end of its headers and writes the stored answer, on one
// blocking thread.
class EchoServer {
 public:
  explicit EchoServer(std::string answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread ends with the process.
  ~EchoServer() { thread_.detach(); }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        if (!send_all(fd, answer_.data(), answer_.size())) return;
      }
    }
    ::close(fd);
  }

  std::string answer_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Fixture {
  test_support::TempDir dir;
  std::atomic<uint64_t> events{0};
  app::AppHandle app = [this] {
    setenv("QUILLBAY_AUTH_CALLBACK_PORT", std::to_string(free_port()).c_str(), 1);
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(dir.path());
    options.event_sink = [this](std::string_view, const common::Json&) { events.fetch_add(1); };
    options.worker_threads = 0;  // one per core, as in the application
    return app::AppHandle(std::move(options));
  }();
  int server_fd = -1;
  std::string server_answer;
  std::unique_ptr<EchoServer> echo;
  int echo_fd = -1;

  Fixture() {
    auto started = auth_callback::ensure_auth_callback_server_started(app);
    if (!started) std::abort();
    server_fd = connect_to(auth_callback::auth_callback_port());
    // The echo answers with the bytes the server itself sends.
    if (round_trip(server_fd, server_answer) == 0) std::abort();
    echo = std::make_unique<EchoServer>(server_answer);
    echo_fd = connect_to(echo->port());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CallbackRequestOverEcho(benchmark::State& state) {
  auto& f = fixture();
  using Clock = std::chrono::steady_clock;
  const int block = static_cast<int>(state.range(0));
  Clock::duration server_time{}, echo_time{};
  std::vector<double> block_ratios;
  std::string buffer;
  size_t bytes = 0;
  bool server_first = true;
  for (auto _ : state) {
    auto timed_block = [&](int fd) {
      auto start = Clock::now();
      for (int i = 0; i < block; ++i) bytes += round_trip(fd, buffer);
      return Clock::now() - start;
    };
    // The order swaps every block, so neither side always runs right after the other.
    Clock::duration served{}, echoed{};
    if (server_first) served = timed_block(f.server_fd), echoed = timed_block(f.echo_fd);
    else echoed = timed_block(f.echo_fd), served = timed_block(f.server_fd);
    server_first = !server_first;
    server_time += served;
    echo_time += echoed;
    block_ratios.push_back(std::chrono::duration<double>(served) / std::chrono::duration<double>(echoed));
  }
  if (bytes != 2 * static_cast<size_t>(block) * state.iterations() * f.server_answer.size())
    state.SkipWithError("a round trip failed");
  const double requests = static_cast<double>(block) * state.iterations();
  std::sort(block_ratios.begin(), block_ratios.end());
  state.counters["server_us"] = std::chrono::duration<double, std::micro>(server_time).count() / requests;
  state.counters["echo_us"] = std::chrono::duration<double, std::micro>(echo_time).count() / requests;
  state.counters["ratio"] = std::chrono::duration<double>(server_time) / std::chrono::duration<double>(echo_time);
  // The middle block pair's ratio: one block that the machine's other load slowed down moves it
  // less than the totals.
  state.counters["ratio_median"] = block_ratios[block_ratios.size() / 2];
  state.counters["answer_bytes"] = static_cast<double>(f.server_answer.size());
}
BENCHMARK(BM_CallbackRequestOverEcho)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
