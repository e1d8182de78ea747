/*
 * Splits bucket ids at the synced marker and reduces origin names to lower-case ASCII letters,
 * digits, hyphens and underscores. A name is decoded to code points for trimming, goes back to
 * UTF-16 for lower-casing, and is decoded again for filtering.
 */
#include "naming.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace tm_sync {

namespace {

// The text as UTF-16, invalid sequences replaced by U+FFFD.
std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This call only measures. It leaves a buffer overflow status, which must be reset because ICU
  // functions return at once when handed a failed status.
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  // A buffer without room for the terminator gives only a warning, which passes this test. After a
  // real failure, the lone U+FFFD makes sanitize_origin return kUnknownHost.
  if (U_FAILURE(status)) return u"\uFFFD";
  return out;
}

// Full lower-casing with the root locale (one character may become several).
std::u16string to_lower(const std::u16string& text) {
  if (text.empty()) return text;
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects the root locale, so the same name lower-cases alike on every
  // machine.
  int32_t length = u_strToLower(nullptr, 0, text.data(), static_cast<int32_t>(text.size()), "", &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(out.data(), length, text.data(), static_cast<int32_t>(text.size()), "", &status);
  if (U_FAILURE(status)) return text;
  return out;
}

std::vector<UChar32> code_points(const std::u16string& text) {
  std::vector<UChar32> out;
  const UChar* s = text.data();
  int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Advances i by one or two units, so a surrogate pair counts as one character and later yields
    // at most one underscore.
    U16_NEXT(s, i, n, c);
    out.push_back(c);
  }
  return out;
}

bool kept(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

bool is_synced_bucket(std::string_view bucket_id) { return bucket_id.find(kSyncedMarker) != std::string_view::npos; }

std::string_view bucket_base(std::string_view bucket_id) {
  // Without a marker, find gives npos, which min cuts to the length, so the whole id is returned.
  return bucket_id.substr(0, std::min(bucket_id.find(kSyncedMarker), bucket_id.size()));
}

// "My  Laptop (2)" is lower-cased, each run of other characters becomes one underscore, giving
// "my_laptop_2_", and the ends are stripped to "my_laptop_2".
std::string sanitize_origin(std::string_view name) {
  std::vector<UChar32> chars = code_points(to_utf16(name));
  std::size_t first = 0, last = chars.size();
  while (first < last && u_isUWhiteSpace(chars[first])) ++first;
  while (last > first && u_isUWhiteSpace(chars[last - 1])) --last;
  if (first == last) return std::string(kUnknownHost);
  std::u16string trimmed;
  for (std::size_t i = first; i < last; ++i) {
    UChar buf[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(buf, len, chars[i]);
    trimmed.append(buf, static_cast<std::size_t>(len));
  }
  std::string out;
  bool replaced_last = false;
  // Lower-casing has to come before the filter, which would replace capitals.
  for (UChar32 c : code_points(to_lower(trimmed))) {
    if (kept(c)) {
      out += static_cast<char>(c);
      // An underscore from the name itself also resets the flag, so "a _b" gives "a__b".
      replaced_last = false;
    } else if (!replaced_last) {
      out += '_';
      replaced_last = true;
    }
  }
  // Underscores at the ends go even if the name had them, while hyphens stay; a name with nothing
  // else left counts as unknown.
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return std::string(kUnknownHost);
  std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

}  // namespace tm_sync
