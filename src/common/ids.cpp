#include "common/ids.h"

#include <pthread.h>
#include <sodium/core.h>
#include <sodium/randombytes.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace common {

namespace {

using UuidBytes = std::array<unsigned char, 16>;

// Random bytes for identifiers, drawn from the system's secure source (libsodium) a page at a time
// into a buffer of each thread's own, so minting an id costs no system call in the common case.
// Identifiers are not secrets, so keeping their bytes ready in memory is fine.
struct IdRandomBuffer {
  std::array<unsigned char, 4096> bytes{};
  size_t used = bytes.size();  // empty until the first id
};

thread_local IdRandomBuffer t_buffer;

// A forked child must not mint the ids its parent is about to mint from the same buffer: it starts
// with an empty one. Only the forking thread lives on in the child, so clearing its buffer is enough.
void empty_buffer_after_fork() { t_buffer.used = t_buffer.bytes.size(); }

void prepare_random_source() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a secure source no id can be made; that is not a state to run on in.
    if (sodium_init() < 0) std::abort();
    pthread_atfork(nullptr, nullptr, empty_buffer_after_fork);
  });
}

UuidBytes random_uuid_bytes() {
  IdRandomBuffer& buffer = t_buffer;
  if (buffer.used + sizeof(UuidBytes) > buffer.bytes.size()) {
    prepare_random_source();
    randombytes_buf(buffer.bytes.data(), buffer.bytes.size());
    buffer.used = 0;
  }
  UuidBytes raw;
  std::memcpy(raw.data(), buffer.bytes.data() + buffer.used, raw.size());
  buffer.used += raw.size();
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return raw;
}

}  // namespace

std::string new_uuid_v4() {
  static constexpr char kHex[] = "0123456789abcdef";
  const UuidBytes raw = random_uuid_bytes();
  std::string text(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphens already in place
    text[at++] = kHex[raw[i] >> 4];
    text[at++] = kHex[raw[i] & 0x0f];
  }
  return text;
}

unsigned __int128 new_uuid_v4_number() {
  unsigned __int128 number = 0;
  for (unsigned char byte : random_uuid_bytes()) number = (number << 8) | byte;
  return number;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace common
