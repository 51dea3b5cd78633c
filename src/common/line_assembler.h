// Gathering a byte stream that arrives in pieces (reads of a pipe) into lines: each line is the
// bytes up to a line feed, handed over without it; a stream that ends without a line feed ends with
// one last line. The bytes are passed on as they are: a carriage return before the line feed stays,
// and nothing is decoded or judged. Request lines of the harness and the control lines an adapter
// reads on its standard input come through here.
//
// Each byte is searched for the line feed once, in the piece it came in, however many pieces a line
// spans, so a line costs time in proportion to its length. Only an unfinished line is held (a line
// that ends in the piece it started in is handed over from the piece itself), in a buffer of at
// most about twice its size, which is given back once that line is handed over.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace common {

class LineAssembler {
 public:
  // Takes the next bytes of the stream and hands on_line (bool(std::string_view line)) every line
  // they complete, in order, as a view valid during that call alone. on_line answers whether to go
  // on: false stops the reading there and feed answers false; the bytes after that line are then
  // what take_rest gives.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const void* feed_at = std::memchr(bytes.data(), '\n', bytes.size());
      if (!feed_at) {
        held_.append(bytes);
        return true;
      }
      const size_t end = static_cast<size_t>(static_cast<const char*>(feed_at) - bytes.data());
      bool go_on;
      if (held_.empty()) {
        go_on = on_line(bytes.substr(0, end));
      } else {
        held_.append(bytes.data(), end);
        go_on = on_line(std::string_view(held_));
        drop_held();
      }
      bytes.remove_prefix(end + 1);
      if (!go_on) {
        held_.assign(bytes);
        return false;
      }
    }
    return true;
  }

  // The stream ended: hands on_line the last line when bytes of one came without a line feed, and
  // answers what it answered (true when there was none).
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (held_.empty()) return true;
    const bool go_on = on_line(std::string_view(held_));
    drop_held();
    return go_on;
  }

  // Takes the bytes received and not handed over as a line: an unfinished line, or everything after
  // the line a feed stopped at. The assembler holds nothing afterwards.
  std::string take_rest() {
    std::string rest;
    rest.swap(held_);
    return rest;
  }

 private:
  // Forgets the held line; a buffer a long line made large goes back to the allocator rather than
  // staying with the reader for as long as it reads.
  void drop_held() {
    constexpr size_t kKeptCapacity = size_t{1} << 20;
    if (held_.capacity() > kKeptCapacity) std::string().swap(held_);
    else held_.clear();
  }

  std::string held_;  // the bytes of an unfinished line, or those after the line a feed stopped at
};

}  // namespace common
