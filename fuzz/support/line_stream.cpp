/*
 * Runs the process module's line splitter over one stream twice, whole and in small chunks, and
 * requires equal results. The stream is then cut at its line feeds by a separate, simpler loop,
 * which pairs each line handed over with its raw bytes. Each pair is checked for valid UTF-8, for
 * length and, when it is too long, for the shape of the cut. A broken property aborts, so a
 * returned list has passed every check.
 */
#include "support/line_stream.h"

#include "support/fuzz_check.h"

namespace fuzz {
namespace {

// No chunks means one feed of the whole stream. Otherwise the sizes are used in turn and start
// over when they run out; a zero among them would keep the loop from advancing. The finish call
// hands over a last line that had no line feed.
std::vector<std::string> split(std::string_view stream, const process_stream::LineLimits& limits,
                               const std::vector<size_t>& chunks) {
  process_stream::LineSplitter splitter(limits);
  std::vector<std::string> lines;
  auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = chunks.empty() ? stream.size() : std::min(chunks[i % chunks.size()], stream.size() - at);
    splitter.feed(stream.substr(at, n), emit);
    at += n;
  }
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  return lines;
}

// Chunk sizes from 1 to 300 drawn from the input's own hash, so a replay splits it the same way.
std::vector<size_t> chunk_sizes(std::string_view stream) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : stream) h = (h ^ c) * 1099511628211ull;
  std::vector<size_t> sizes;
  for (int i = 0; i < 16; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // One bit of the hash picks the range, 1 to 8 or 1 to 300, so tiny chunks are common and can
    // part a "\r\n" or a multi-byte character between two feeds. The leading 1 rules out an empty
    // chunk.
    sizes.push_back(1 + (h >> 33) % ((h >> 20) % 2 ? 300 : 8));
  }
  return sizes;
}

// Whether line is head + marker + tail for a head the raw bytes start with and a tail they end
// with (tail empty when only the head is kept).
bool is_cut_of(std::string_view line, std::string_view raw, std::string_view marker, bool keeps_tail) {
  // Each place the marker occurs is tried, since the kept text may itself contain the marker's
  // words. For raw "abcdef", marker ".." and line "ab..ef", head and tail take 4 of 6 bytes, so
  // something was really left out.
  for (size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
    std::string_view head = line.substr(0, at), tail = line.substr(at + marker.size());
    if (!keeps_tail && !tail.empty()) continue;
    if (raw.starts_with(head) && raw.ends_with(tail) && head.size() + tail.size() < raw.size()) return true;
  }
  return false;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length: the smallest value that needs that many bytes. C0 80 decodes to
    // 0, below 0x80, and is refused as overlong; E2 82 AC decodes to 0x20AC, above 0x800, and
    // passes.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The raw views in the result point into the stream, so its bytes must outlive the returned list.
std::vector<StreamLine> split_checked(std::string_view stream, const process_stream::LineLimits& limits) {
  const std::vector<std::string> lines = split(stream, limits, {});
  FUZZ_CHECK(lines == split(stream, limits, chunk_sizes(stream)), "the lines do not depend on how the stream is chunked");

  std::vector<StreamLine> out;
  size_t at = 0;
  // "a\r\nb" gives "a" and "b". A line feed at the very end adds no empty line after it, and an
  // empty stream gives no lines.
  while (at < stream.size()) {
    size_t end = stream.find('\n', at);
    const size_t next = end == std::string_view::npos ? stream.size() : end + 1;
    if (end == std::string_view::npos) end = stream.size();
    std::string_view raw = stream.substr(at, end - at);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Must come before the next line, which reads lines at this index.
    FUZZ_CHECK(out.size() < lines.size(), "every line of the stream is handed over");
    out.push_back(StreamLine{lines[out.size()], raw});
    at = next;
  }
  FUZZ_CHECK(out.size() == lines.size(), "no line is handed over that the stream does not hold");

  const size_t bound = limits.max_line_bytes;
  for (const StreamLine& l : out) {
    FUZZ_CHECK(valid_utf8(l.line), "every line is valid UTF-8");
    const bool raw_valid = valid_utf8(l.raw);
    if (l.raw.size() <= bound) {
      if (raw_valid) FUZZ_CHECK(l.line == l.raw, "a line within the bound is kept whole");
      else FUZZ_CHECK(!l.line.empty() && l.line.size() <= 3 * l.raw.size(), "a line with invalid UTF-8 is decoded, not dropped");
      continue;
    }
    FUZZ_CHECK(l.line.size() <= 3 * bound, "a line past the bound is not kept whole");
    if (raw_valid) {
      FUZZ_CHECK(l.line.size() <= bound, "a cut line stays within the bound");
      FUZZ_CHECK(is_cut_of(l.line, l.raw, limits.marker, limits.overlong == process_stream::OverlongLine::keep_head_and_tail),
                 "a cut line keeps the line's head (and tail) around the marker");
    }
  }
  return out;
}

}  // namespace fuzz
