/*
 * Runs the harness as a child process and exchanges JSON lines with it over pipes. Commands go to
 * its stdin under increasing ids; one thread parses its stdout into lines_ and another collects
 * its stderr, both under mutex_. The waiting calls search lines_ and sleep on changed_ until a
 * match arrives. Matched lines stay in the list, so replies and events can be awaited in any
 * order, even after they came. finish() and kill_hard() store the exit status, which tells the
 * destructor that there is no process left to kill.
 */
#include "support/invoke_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace test_support {

using common::Json;

namespace {

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" is the variable A with the value "b=c".
    if (auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : extra) {
    // An empty value in extra removes the inherited variable instead of setting it to nothing.
    if (value.empty()) vars.erase(name);
    else vars[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

HarnessProcess start_harness(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& working_dir, const std::vector<std::string>& launcher,
                             const std::string& program) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0 to 2 stay open.
  // Without it the harness would hold the write end of its own stdin and never see end of input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  std::vector<std::string> argv_text = launcher;
  // The launcher's words come before the program, so the launcher is what gets executed. execve
  // does not search PATH, and a relative path is resolved after the change to working_dir.
  argv_text.insert(argv_text.end(), {program, "--data-dir", data_dir.string(), "--session"});
  std::vector<std::string> env_text = child_environment(env);
  // These arrays are built before the fork because the child of a threaded process should not
  // allocate memory. They point into argv_text and env_text, which must not change from here on.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child leads its own process group, so a signal to -pid also reaches the launcher's and the
  // harness's children in that group. _exit keeps it from running the test program's exit
  // handlers.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return {};
  }
  return {pid, in[1], out[0], err[0]};
}

InvokeSession::InvokeSession(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& working_dir, const std::vector<std::string>& launcher) {
  const HarnessProcess started = start_harness(data_dir, env, working_dir, launcher);
  if (started.pid < 0) {
    ADD_FAILURE() << "cannot start the harness";
    return;
  }
  pid_ = started.pid;
  stdin_fd_ = started.stdin_fd;
  // The reader thread takes over the descriptor and closes it when it ends.
  out_thread_ = std::thread([this, fd = started.stdout_fd] { read_output(fd); });
  err_thread_ = std::thread([this, fd = started.stderr_fd] {
    char buffer[4096];
    for (ssize_t n; (n = read_some(fd, buffer, sizeof buffer)) > 0;) {
      std::lock_guard lock(mutex_);
      stderr_.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

InvokeSession::~InvokeSession() {
  // Once the exit status is stored the process has been reaped and its id may belong to another,
  // so it must not be signalled.
  if (pid_ > 0 && !exit_status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // A child the harness left behind may still hold its output open: the readers stop regardless.
  stop_reading_ = true;
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

// Waits in steps of 100 ms so that stop_reading_ is noticed even while the pipe stays open. The
// flag is looked at only when nothing is ready, so waiting output is read first. End of stream and
// a requested stop both return 0, which ends the callers' loops.
ssize_t InvokeSession::read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled > 0) return ::read(fd, buffer, size);
    if (polled < 0 && errno != EINTR) return -1;
    if (stop_reading_) return 0;
  }
}

void InvokeSession::read_output(int fd) {
  // Holds an unfinished line between reads: `{"id":1` waits here until the rest and its newline
  // arrive.
  std::string pending;
  char buffer[65536];
  for (ssize_t n; (n = read_some(fd, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      auto parsed = common::parse_json(pending.substr(0, end));
      // A line that is not JSON is kept as a JSON string, which is why the matchers check
      // is_object() first.
      lines_.push_back(parsed ? *parsed : Json(pending.substr(0, end)));
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Set after the last lines were added, so a waiter that sees it has the complete output to
  // search.
  output_closed_ = true;
  changed_.notify_all();
}

// Takes no lock itself because wait_for_line() calls it while already holding mutex_.
std::string InvokeSession::recent_lines() const {
  std::string out;
  const size_t from = lines_.size() > 12 ? lines_.size() - 12 : 0;
  for (size_t i = from; i < lines_.size(); ++i) out += common::to_compact(lines_[i]).substr(0, 600) + "\n";
  const size_t tail = stderr_.size() > 3000 ? stderr_.size() - 3000 : 0;
  return out + "stderr (tail):\n" + stderr_.substr(tail);
}

bool InvokeSession::write_input(const std::string& lines, const std::string& what) {
  // A partial write counts as a failure too, since the harness would be left with a cut-off line.
  if (stdin_fd_ < 0 || ::write(stdin_fd_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
    ADD_FAILURE() << "cannot send " << what << " to the harness";
    return false;
  }
  return true;
}

int InvokeSession::send(const std::string& command, const Json& args) {
  const int id = next_id_++;
  const std::string line = common::to_compact(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n";
  return write_input(line, command) ? id : -1;
}

// All commands go out in a single write, so the harness need not finish one before the next is
// sent. The ids are in the order of the commands; on failure the list is empty.
std::vector<int> InvokeSession::send_together(const std::vector<std::pair<std::string, Json>>& commands) {
  std::vector<int> ids;
  std::string lines;
  for (const auto& [command, args] : commands) {
    ids.push_back(next_id_++);
    lines += common::to_compact(Json{{"id", ids.back()}, {"cmd", command}, {"args", args}}) + "\n";
  }
  if (!write_input(lines, std::to_string(commands.size()) + " commands")) return {};
  return ids;
}

// Returns the whole reply, even one that reports an error, without failing the test; call() is the
// strict form.
Json InvokeSession::call_raw(const std::string& command, const Json& args, std::chrono::milliseconds timeout) {
  const int id = send(command, args);
  if (id < 0) return nullptr;
  return wait_for_line(
      "the reply to " + command + " (id " + std::to_string(id) + ")",
      [id](const Json& l) { return l.is_object() && l.contains("id") && l["id"] == id; }, timeout);
}

Json InvokeSession::wait_for_reply(int id, std::chrono::milliseconds timeout) {
  return wait_for_line(
      "the reply to id " + std::to_string(id),
      [id](const Json& l) { return l.is_object() && l.contains("id") && l["id"] == id; }, timeout);
}

Json InvokeSession::call(const std::string& command, const Json& args, std::chrono::milliseconds timeout) {
  Json reply = call_raw(command, args, timeout);
  if (reply.is_object() && reply.contains("ok")) return reply["ok"];
  // A null reply was already reported by the wait. Null is also returned for a command whose "ok"
  // value is null, so the result alone does not prove a failure.
  if (!reply.is_null()) ADD_FAILURE() << command << " failed: " << common::to_compact(reply);
  return nullptr;
}

Json InvokeSession::wait_for_line(const std::string& what, const std::function<bool(const Json&)>& matches,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Starts at the first line ever received, so a line that came before the call matches too, and
  // waiting twice for the same event returns the same line.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (matches(lines_[seen])) return lines_[seen];
    // Checked only after the search, so a match among the last lines still wins over the end of
    // the output.
    if (output_closed_) {
      ADD_FAILURE() << "the harness ended before " << what << "\n" << recent_lines();
      return nullptr;
    }
    // The wait releases mutex_ so the reader can add lines. If some arrived just as the time ran
    // out, they are searched before giving up. The deadline is fixed, so unrelated lines do not
    // extend it.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) {
      ADD_FAILURE() << "timed out after " << timeout.count() << " ms waiting for " << what << "\n" << recent_lines();
      return nullptr;
    }
  }
}

Json InvokeSession::wait_for_agent_event(const std::string& node_id, const std::string& type,
                                         std::chrono::milliseconds timeout) {
  Json line = wait_for_line(
      "the \"" + type + "\" event of node " + node_id,
      [&](const Json& l) {
        return l.is_object() && l.value("event", "") == "agent:event" && l["payload"].value("nodeId", "") == node_id &&
               l["payload"]["event"].value("type", "") == type;
      },
      timeout);
  return line.is_null() ? line : line["payload"]["event"];
}

std::vector<Json> InvokeSession::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Returns what has arrived so far, in order, without waiting.
std::vector<Json> InvokeSession::agent_events(const std::string& node_id) const {
  std::vector<Json> out;
  std::lock_guard lock(mutex_);
  for (const Json& l : lines_)
    if (l.is_object() && l.value("event", "") == "agent:event" && l["payload"].value("nodeId", "") == node_id)
      out.push_back(l["payload"]["event"]);
  return out;
}

std::string InvokeSession::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

int InvokeSession::finish(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  // Closing stdin gives the harness its end of input. The -1 keeps the destructor from closing a
  // descriptor number that may be in use again.
  if (stdin_fd_ >= 0) ::close(stdin_fd_), stdin_fd_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out after " << timeout.count() << " ms waiting for the harness to exit\n" << recent_lines();
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return *(exit_status_ = -1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exit code 3 is returned as 3; death by a signal gives -1, the same as a timeout.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The last lines: everything printed before the exit is in the pipe by now.
  std::unique_lock lock(mutex_);
  // The wait is bounded because a process the harness left behind can keep the pipe open.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return output_closed_; });
  return *exit_status_;
}

void InvokeSession::kill_hard() {
  // Does nothing if the harness never started or has already been reaped. The signal goes to the
  // one process and not its group, so children of the harness live on, as after a crash.
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Lets a later finish() return at once.
  exit_status_ = -1;
  if (stdin_fd_ >= 0) ::close(stdin_fd_), stdin_fd_ = -1;
}

}  // namespace test_support
