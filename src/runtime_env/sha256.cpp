#include "runtime_env/sha256.h"

#include <cctype>

namespace managed_runtime {

bool digests_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace


std::string normalize_digest(std::string_view digest) {
  size_t begin = 0, end = digest.size();
  while (begin < end && is_blank(digest[begin])) ++begin;
  while (end > begin && is_blank(digest[end - 1])) --end;
  std::string out(digest.substr(begin, end - begin));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace managed_runtime
