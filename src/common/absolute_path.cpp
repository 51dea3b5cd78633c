/*
 * Judges a path by its first character alone, without touching the file system; the trimmed forms
 * strip white space first, so " /srv/repo " is kept as "/srv/repo".
 */
#include "common/absolute_path.h"

#include "common/quote.h"
#include "common/utf8.h"

namespace common {

Status check_absolute_path(std::string_view name, std::string_view text) {
  if (is_absolute_path(text)) return {};
  return fail(std::string(name) + " must be an absolute path, got " + quote_for_message(text));
}

Result<TrimmedAbsolutePath> TrimmedAbsolutePath::checked(std::string_view name, std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  TRY(check_absolute_path(name, trimmed));
  return TrimmedAbsolutePath(std::string(trimmed));
}

Result<std::optional<TrimmedAbsolutePath>> TrimmedAbsolutePath::unless_blank(std::string_view name,
                                                                             std::string_view text) {
  // Blank text has to be settled here, because checked() would refuse the empty trimmed text as
  // not absolute.
  if (utf8::trim(text).empty()) return std::optional<TrimmedAbsolutePath>();
  return std::optional<TrimmedAbsolutePath>(TRY(checked(name, text)));
}

}  // namespace common
