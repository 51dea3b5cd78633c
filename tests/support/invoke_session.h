// Drives `quillbay-invoke --session` as the page would: command lines go to its standard input,
// and every line it prints (replies {"id", "ok"|"error"}, events {"event", "payload"}, channel
// messages) is kept in arrival order. Every wait is bounded and, on time-out, fails the current
// test naming what it waited for together with the last lines seen.
//
// The harness runs in a process group of its own; the destructor kills that group (SIGKILL) when
// the harness is still running, and kill_hard() does the same on demand (a crash).
//
//   test_support::InvokeSession session(data_dir, {{"HOME", home}});
//   Json reply = session.call("list_local_workspaces", {{"currentUserId", "me"}});
//   session.wait_for_event("finalize_ack of a1", [](const Json& line) { ... });
//   session.finish();  // end of input, then the exit status
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/eventually.h"

namespace test_support {

// `program --data-dir data_dir --session` (after the launcher's words, when one is given) in a
// process group of its own, with the test process's environment plus env (an empty value removes
// the variable), in working_dir when one is given; the parent's ends of its standard input, output
// and error, which the caller closes. A pid of -1 (and no descriptors) when it could not start.
struct HarnessProcess {
  pid_t pid = -1;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
};
HarnessProcess start_harness(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& working_dir = {},
                             const std::vector<std::string>& launcher = {},
                             const std::string& program = QB_INVOKE_PATH);

class InvokeSession {
 public:
  // Starts the harness on data_dir with the test process's environment plus env (an empty value
  // removes the variable), in working_dir when one is given (else in the test's own). A launcher,
  // when given, is started in its place with the harness's command line after its own arguments,
  // which it is to exec (a shell script ending in `exec "$@"`). Fails the test when it cannot start.
  InvokeSession(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env,
                const std::filesystem::path& working_dir = {}, const std::vector<std::string>& launcher = {});
  ~InvokeSession();
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command and waits for its reply; returns "ok", or fails the test with "error" (and
  // returns null). An asynchronous command's reply comes when it completes.
  common::Json call(const std::string& command, const common::Json& args,
                    std::chrono::milliseconds timeout = kPatience);
  // Sends one command and waits for its reply line as it is ({"id", "ok"} or {"id", "error"}).
  common::Json call_raw(const std::string& command, const common::Json& args,
                        std::chrono::milliseconds timeout = kPatience);

  // Sends one command without waiting for its reply; its id, for wait_for_reply.
  int send(const std::string& command, const common::Json& args);
  // Sends several commands in one write, so that the harness reads them together; their ids.
  std::vector<int> send_together(const std::vector<std::pair<std::string, common::Json>>& commands);
  // Writes text to standard input as it is, in one write: request lines the test makes itself (ids
  // of its own, apart from those send gives) or part of one. False, having failed the test, when it
  // cannot.
  bool send_text(const std::string& text) { return write_input(text, "text"); }
  // The reply line of the call with this id ({"id", "ok"} or {"id", "error"}); null on time-out.
  common::Json wait_for_reply(int id, std::chrono::milliseconds timeout = kPatience);

  // The first printed line (from the start) that matches, waiting up to timeout; null on time-out,
  // when the test has failed naming what.
  common::Json wait_for_line(const std::string& what, const std::function<bool(const common::Json&)>& matches,
                             std::chrono::milliseconds timeout);
  // The first "agent:event" of the node whose event has this "type".
  common::Json wait_for_agent_event(const std::string& node_id, const std::string& type,
                                    std::chrono::milliseconds timeout = kPatience);

  // Every printed line so far.
  std::vector<common::Json> lines() const;
  // The "agent:event" events of the node so far, in order.
  std::vector<common::Json> agent_events(const std::string& node_id) const;
  // Standard error so far.
  std::string stderr_text() const;

  // Closes standard input and waits for the exit; the exit status (-1 after a signal or the time-out,
  // after which the group is killed).
  int finish(std::chrono::milliseconds timeout = kPatience);
  // SIGKILL to the harness alone (its children are left as a crash leaves them), then reaped.
  void kill_hard();

 private:
  ssize_t read_some(int fd, char* buffer, size_t size);
  void read_output(int fd);
  std::string recent_lines() const;
  // Writes request lines to the harness's standard input; fails the test naming what when it cannot.
  bool write_input(const std::string& lines, const std::string& what);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int next_id_ = 1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<common::Json> lines_;
  std::string stderr_;
  bool output_closed_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread out_thread_, err_thread_;
};

}  // namespace test_support
