// A streaming child's output as lines: each stream split into lines (line_splitter.h), and, from
// the leader's exit on, what is kept of the output read after it bounded by its owner's budget.
//
// Before the exit every line is handed on. After it:
// - The bytes the pipes held when the exit was seen (child_pump's ExitSeen) are the leader's last
//   output, first in their pipes. Their lines are kept while all that is kept after the exit costs
//   no more than the budget plus those bytes, so the leader's own lines are kept whatever the budget
//   (a line costs its bytes and an overhead that the budget covers for ordinary lines), and a
//   process it left behind, writing into the pipes before the exit was seen, gets about the budget
//   beyond them, however late that was. A line the leader had begun before the exit was seen and
//   that ends within those bytes is its own: kept whole (within the line limits), not charged.
// - The lines written after it are kept while all that is kept after the exit costs no more than
//   the budget.
// - From the first line past its bound on, the output is read and dropped without being split, and
//   a line begun that can no longer fit its bound is dropped as its bytes arrive, never assembled:
//   what is held of unfinished lines stays within the bound and a read's chunk.
// Once every stream open at the exit has ended, the dropped bytes are reported once (if any).
//
// Not thread-safe: one reader feeds it (the pump's watcher, then the reader of held output).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "process/line_splitter.h"

namespace process_stream {

enum class OutputStream { out, err };

// What a line read after the leader's exit costs its owner's budget for that output (at least its
// own bytes are counted, whatever this answers). Called on the threads that read the output, beside
// the handlers: it must not block, and may not call the handle.
using LineCost = std::function<size_t(OutputStream stream, std::string_view line)>;

class OutputLines {
 public:
  using Emit = std::function<void(OutputStream stream, std::string line)>;
  using Dropped = std::function<void(size_t dropped_bytes)>;

  // budget and cost: the bound on what is kept after the exit and what a line costs it (by default
  // its bytes). emit gets every kept line, dropped the count of bytes dropped.
  OutputLines(LineLimits out, LineLimits err, size_t budget, LineCost cost, Emit emit, Dropped dropped);

  // A chunk of a stream, or its end (an empty chunk). A stream's last line without a line feed is
  // handed on when that stream ends.
  void take(OutputStream stream, std::string_view bytes);
  // The leader has exited, the pipes holding unread[stream] bytes written before that was seen.
  void exit_seen(const std::array<size_t, 2>& unread);
  // The pipes were given up on: each stream still open ends here.
  void finish();

  // The bytes of unfinished lines held now.
  size_t held_bytes() const;

 private:
  void take_after_exit(int stream, std::string_view bytes);
  void feed(int stream, std::string_view part, bool owed);
  size_t cost_of(int stream, std::string_view line) const;
  size_t room(bool owed) const;
  void keep_or_drop(int stream, std::string line, bool owed);
  void start_dropping(int stream, bool owed);
  void drop_line_begun(int stream);
  void end_after_exit(int stream);

  LineSplitter splitters_[2];
  bool ended_[2] = {false, false};
  const size_t budget_;
  const LineCost line_cost_;
  const Emit emit_;
  const Dropped dropped_report_;

  // The output read after the leader's exit.
  bool exit_seen_ = false;
  int open_after_exit_ = 0;
  size_t owed_[2] = {0, 0};  // of what each pipe held at the exit, the bytes not yet read
  size_t owed_bound_ = 0;    // what may be kept while those bytes are read: the budget and them
  size_t line_bytes_[2] = {0, 0};            // of each stream's line begun and not yet handed on
  bool line_past_owed_[2] = {false, false};  // that line has bytes written after the exit
  // A line the leader had begun before its exit was seen: its own, kept whole (within the line
  // limits) when it ends within the owed bytes, and not charged to their bound.
  bool begun_before_exit_[2] = {false, false};
  size_t spent_ = 0;
  bool dropping_late_ = false;  // the budget is spent: what was written after the exit is dropped
  bool dropping_owed_ = false;  // the bound of the owed bytes is spent too: everything is dropped
  size_t dropped_ = 0;
};

}  // namespace process_stream
