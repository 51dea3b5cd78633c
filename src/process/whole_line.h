// How a line that is answered for goes into a child's standard input pipe, so that the child gets
// all of it or nothing it can act on (child_pump's write_line_within keeps this for every such
// line). The writer cannot take back what a pipe has taken, so the rule is about what it begins:
//
// - A line of at most PIPE_BUF bytes goes in one write(), which a pipe takes whole or not at all.
// - A longer line begins only when the pipe is empty and can hold all of it (grown first, up to
//   /proc/sys/fs/pipe-max-size, where it is smaller): the one write() then takes it whole. Only the
//   empty pipe says so exactly; how many bytes wait in it (FIONREAD, which Linux answers on either
//   end) does not tell how much room they leave, since the pipe keeps them in pages that writes
//   fill in part. Where the pipe cannot be grown for now (the user's pipe pages are used up, and
//   new pipes hold two pages), the line waits for the growth as it waits for the pipe to empty,
//   and is never begun while it waits.
// - A line longer than any pipe can be made goes in pieces of at most PIPE_BUF bytes, each ending
//   where a UTF-8 character ends, and its last two bytes (the end of its text and the line feed) go
//   last, together. Until then the reader holds a beginning of the line only, so a line cut short
//   (its rest replaced by kCutEnd) ends before its text does: valid UTF-8, and for a JSON object an
//   object never closed, which every JSON reader refuses.
#pragma once

#include <cstddef>
#include <string_view>

namespace whole_line {

// How a line not yet begun may go now.
enum class Start {
  whole,        // in one write
  not_yet,      // not yet: in one write once the pipe is empty and holds all of it
  in_pieces,    // longer than any pipe can be made: in pieces (next_piece)
};

// For a line of line_size bytes about to go into the pipe whose write end is fd: grows the pipe
// where the line needs it and may have it, then answers how the line may go. Asked again while the
// answer is not_yet, it tries the growth again.
Start how_to_start(int fd, size_t line_size);

// The length of the next piece of a line going in pieces, of which `written` bytes have gone.
size_t next_piece(std::string_view line, size_t written);

// What takes the place of the rest of a line cut short: the reader's next line starts clean.
inline constexpr std::string_view kCutEnd = "\n";

}  // namespace whole_line
