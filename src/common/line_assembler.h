// Gathering a byte stream that arrives in pieces (reads of a pipe) into lines: each line is the
// bytes up to a line feed, handed over without it; a stream that ends without a line feed ends with
// one last line. The bytes are passed on as they are: a carriage return before the line feed stays,
// and nothing is decoded or judged. Request lines of the harness and the control lines an adapter
// reads on its standard input come through here.
#pragma once

#include <string>
#include <string_view>

namespace common {

class LineAssembler {
 public:
  // Takes the next bytes of the stream and hands on_line (bool(std::string_view line)) every line
  // they complete, in order, as a view valid during that call alone. on_line answers whether to go
  // on: false stops the reading there, the bytes after that line and any held are dropped, and feed
  // answers false.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!on_line(std::string_view(pending_).substr(start, end - start))) {
        pending_.clear();
        return false;
      }
    }
    pending_.erase(0, start);
    return true;
  }

  // The stream ended: hands on_line the last line when bytes of one came without a line feed, and
  // answers what it answered (true when there was none).
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (pending_.empty()) return true;
    const bool go_on = on_line(std::string_view(pending_));
    pending_.clear();
    return go_on;
  }

 private:
  std::string pending_;  // the bytes of an unfinished line
};

}  // namespace common
