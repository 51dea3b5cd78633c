#include "common/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace common::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;  // "=" is invalid too: it is handled only in the last group
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

std::string invalid_symbol(size_t offset, uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// One walk over the text that finds the first fault in the documented order. With kWrite it also
// writes the decoded bytes to out, which holds capacity bytes; returns the decoded length.
template <bool kWrite>
Result<size_t> walk(std::string_view text, unsigned char* out, size_t capacity) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rem = n % 4;

  // A single stray byte at the end (a line break, say) is named before anything else.
  if (rem == 1 && in[n - 1] != kPad && kDecode[in[n - 1]] == kInvalid) return fail(invalid_symbol(n - 1, in[n - 1]));

  // Every complete group but the last, which may hold padding.
  const size_t body = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;
  size_t o = 0;
  for (size_t i = 0; i < body; i += 4) {
    const uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      size_t k = i;
      while (kDecode[in[k]] != kInvalid) ++k;
      return fail(invalid_symbol(k, in[k]));
    }
    if constexpr (kWrite) {
      out[o] = static_cast<unsigned char>(a << 2 | b >> 4);
      out[o + 1] = static_cast<unsigned char>(b << 4 | c >> 2);
      out[o + 2] = static_cast<unsigned char>(c << 6 | d);
    }
    o += 3;
  }

  // The last group: up to four symbols, then padding only after the second symbol.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t morsel_count = 0, pad_count = 0, first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t i = body; i < n; ++i) {
    const uint8_t byte = in[i];
    if (byte == kPad) {
      if (i - body < 2) return fail(invalid_symbol(i, byte));
      if (pad_count++ == 0) first_pad = i;
      continue;
    }
    if (pad_count > 0) return fail(invalid_symbol(first_pad, kPad));
    if (kDecode[byte] == kInvalid) return fail(invalid_symbol(i, byte));
    last_symbol = byte;
    morsels[morsel_count++] = kDecode[byte];
  }
  if (n > 0 && morsel_count < 2) return fail("Invalid input length: " + std::to_string(body + morsel_count));
  if ((pad_count + morsel_count) % 4 != 0) return fail(std::string("Invalid padding"));

  const size_t tail_bytes = morsel_count * 6 / 8;
  uint32_t bits = uint32_t{morsels[0]} << 26 | uint32_t{morsels[1]} << 20 | uint32_t{morsels[2]} << 14 |
                  uint32_t{morsels[3]} << 8;
  // Bits below the bytes the group yields would be dropped: a non-canonical last symbol.
  if (n > 0 && (bits & (~uint32_t{0} >> (tail_bytes * 8))) != 0)
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                std::to_string(body + morsel_count - 1) + ".");
  if constexpr (kWrite) {
    if (o + tail_bytes > capacity) return fail(std::string("Invalid input length: ") + std::to_string(n));
    for (size_t k = 0; k < tail_bytes; ++k, bits <<= 8) out[o + k] = static_cast<unsigned char>(bits >> 24);
  }
  return o + tail_bytes;
}

}  // namespace

size_t decoded_length_if_valid(std::string_view text) {
  const size_t n = text.size();
  switch (n % 4) {
    case 0: {
      size_t pads = 0;
      while (pads < 2 && pads < n && text[n - 1 - pads] == kPad) ++pads;
      return n / 4 * 3 - pads;
    }
    case 2:
      return n / 4 * 3 + 1;
    case 3:
      return n / 4 * 3 + 2;
    default:
      return n / 4 * 3;
  }
}

Status check(std::string_view text) {
  TRY(walk<false>(text, nullptr, 0));
  return {};
}

Result<std::string> decode(std::string_view text) {
  std::string out(decoded_length_if_valid(text), '\0');
  const size_t length = TRY(walk<true>(text, reinterpret_cast<unsigned char*>(out.data()), out.size()));
  out.resize(length);
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  append_encoded(out, bytes);
  return out;
}

void append_encoded(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4, kPad);
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    const uint32_t v = uint32_t{in[i]} << 16 | (left == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[v >> 12 & 63];
    if (left == 2) o[2] = kAlphabet[v >> 6 & 63];
  }
}

}  // namespace common::base64
