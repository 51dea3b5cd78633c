// A fuzz input read as a child's output stream: split into lines the way the process module
// splits them, with the properties every line reader relies on checked on the way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "process/line_splitter.h"

namespace fuzz {

struct StreamLine {
  std::string line;      // as the splitter hands it over
  std::string_view raw;  // the bytes of the stream it stands for, without "\n" and a "\r" before it
};

// Splits the stream whole and again in chunks of sizes drawn from the input itself, and checks:
// both give the same lines; there is one line per line feed, plus one for bytes after the last;
// every line is valid UTF-8 (a lossy decoding never drops a line); a line within the bound is its
// bytes (when they are valid UTF-8); a longer one is never kept whole but cut to its head (and
// tail) around the marker, within the bound before decoding.
std::vector<StreamLine> split_checked(std::string_view stream, const process_stream::LineLimits& limits);

// Whether bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF); written
// here apart from the code under test.
bool valid_utf8(std::string_view bytes);

}  // namespace fuzz
