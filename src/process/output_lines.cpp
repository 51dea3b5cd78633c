#include "process/output_lines.h"

#include <algorithm>
#include <utility>

namespace process_stream {

OutputLines::OutputLines(LineLimits out, LineLimits err, size_t budget, LineCost cost, Emit emit, Dropped dropped)
    : splitters_{LineSplitter(std::move(out)), LineSplitter(std::move(err))},
      budget_(budget),
      line_cost_(std::move(cost)),
      emit_(std::move(emit)),
      dropped_report_(std::move(dropped)) {}

void OutputLines::take(OutputStream stream, std::string_view bytes) {
  const int i = static_cast<int>(stream);
  if (exit_seen_) {
    if (bytes.empty()) end_after_exit(i);
    else take_after_exit(i, bytes);
    return;
  }
  if (!bytes.empty()) {
    splitters_[i].feed(bytes, [&](std::string line) { emit_(stream, std::move(line)); });
    return;
  }
  ended_[i] = true;
  if (auto last = splitters_[i].finish()) emit_(stream, std::move(*last));
}

void OutputLines::exit_seen(const std::array<size_t, 2>& unread) {
  exit_seen_ = true;
  owed_bound_ = budget_;
  for (int i = 0; i < 2; ++i) {
    owed_[i] = unread[i];
    begun_before_exit_[i] = splitters_[i].fewest_bytes_of_line_begun() > 0;
    owed_bound_ += std::min(unread[i], SIZE_MAX - owed_bound_);
    if (!ended_[i]) ++open_after_exit_;
  }
}

void OutputLines::finish() {
  for (int i = 0; i < 2; ++i)
    if (!ended_[i]) take(static_cast<OutputStream>(i), {});
}

size_t OutputLines::held_bytes() const { return splitters_[0].held_bytes() + splitters_[1].held_bytes(); }

// A chunk read after the exit, one line at a time, so the bytes each line took are known when it
// turns out to be dropped: first what the pipe held at the exit (owed), then what came after it.
// Bytes past their bound are counted and dropped without being split.
void OutputLines::take_after_exit(int i, std::string_view bytes) {
  while (!bytes.empty()) {
    const bool owed = owed_[i] > 0;
    const std::string_view span = owed ? bytes.substr(0, owed_[i]) : bytes;
    size_t taken = span.size();
    if (owed ? dropping_owed_ : dropping_late_) {
      drop_line_begun(i);
      dropped_ += taken;
    } else {
      const size_t newline = span.find('\n');
      if (newline != std::string_view::npos) taken = newline + 1;
      feed(i, span.substr(0, taken), owed);
    }
    if (owed) owed_[i] -= taken;
    bytes.remove_prefix(taken);
  }
}

// Bytes of one line of stream i read after the exit: its end (with its line feed), or all of the
// chunk's rest. A line is judged by where it ends: within the owed bytes, or after them.
void OutputLines::feed(int i, std::string_view part, bool owed) {
  line_bytes_[i] += part.size();
  if (!owed) line_past_owed_[i] = true;
  if (part.back() != '\n') {
    splitters_[i].feed(part, [](std::string) {});  // no line feed: nothing ends
    // A line that can no longer fit what may be kept goes now, not assembled any further.
    if (!begun_before_exit_[i] && splitters_[i].fewest_bytes_of_line_begun() > room(owed)) start_dropping(i, owed);
    return;
  }
  splitters_[i].feed(part, [&](std::string line) { keep_or_drop(i, std::move(line), owed); });
  line_bytes_[i] = 0;
  line_past_owed_[i] = false;
  begun_before_exit_[i] = false;
}

// What a line costs the budget: at least its bytes.
size_t OutputLines::cost_of(int stream, std::string_view line) const {
  if (!line_cost_) return line.size();
  return std::max(line.size(), line_cost_(static_cast<OutputStream>(stream), line));
}

// What may still be kept: of the bound for the owed bytes, or of the budget.
size_t OutputLines::room(bool owed) const {
  const size_t bound = owed ? owed_bound_ : budget_;
  return bound - std::min(spent_, bound);
}

void OutputLines::keep_or_drop(int stream, std::string line, bool owed) {
  if (owed && begun_before_exit_[stream]) {
    emit_(static_cast<OutputStream>(stream), std::move(line));
    return;
  }
  const size_t left = room(owed);
  // A line longer than what is left is dropped without asking what it costs.
  if (line.size() <= left) {
    const size_t cost = cost_of(stream, line);
    if (cost <= left) {
      spent_ += cost;
      emit_(static_cast<OutputStream>(stream), std::move(line));
      return;
    }
  }
  start_dropping(stream, owed);
}

// Stream i's line begun (or just ended) went past its bound: it is dropped, and from here on the
// output written after the exit is dropped unsplit; past the owed bytes' bound, all of it is.
void OutputLines::start_dropping(int i, bool owed) {
  dropping_late_ = true;
  if (owed) dropping_owed_ = true;
  drop_line_begun(i);
  // The other stream's line begun goes too, unless it is still the leader's and may yet be kept.
  if (dropping_owed_ || owed_[1 - i] == 0) drop_line_begun(1 - i);
}

void OutputLines::drop_line_begun(int i) {
  splitters_[i].discard();
  dropped_ += std::exchange(line_bytes_[i], 0);
  line_past_owed_[i] = false;
  begun_before_exit_[i] = false;
}

void OutputLines::end_after_exit(int i) {
  // A last line the pipe held whole at the exit is judged as the leader's.
  if (auto last = splitters_[i].finish()) keep_or_drop(i, std::move(*last), !line_past_owed_[i]);
  ended_[i] = true;
  owed_[i] = 0;
  line_bytes_[i] = 0;
  line_past_owed_[i] = false;
  begun_before_exit_[i] = false;
  if (--open_after_exit_ > 0 || dropped_ == 0 || !dropped_report_) return;
  dropped_report_(dropped_);
}

}  // namespace process_stream
