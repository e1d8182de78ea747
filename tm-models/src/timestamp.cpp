/*
 * Turns timestamp text into a UTC Instant and writes an Instant back as text. parse_timestamp
 * first tries a short reader for one fixed layout and otherwise walks a Cursor through a lenient
 * grammar, while parse_rfc3339_strict accepts no blanks and no short fields. These readers collect
 * local fields and an offset and hand them to assemble, which checks the date against the calendar
 * and takes the offset off. The writers share append_body and differ in the zone suffix.
 */
#include "tm_models/timestamp.hpp"

#include <cstdio>
#include <optional>

namespace tm_models {
namespace {

using R = std::expected<Instant, TimestampError>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A read position over text it does not own. peek has no bounds check, so done must be tested
// first.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  void blanks() {
    while (!done() && is_blank(s[i])) ++i;
  }
  // Reads min..max digits into v.
  std::expected<std::int64_t, TimestampError> digits(int min, int max) {
    // No call here asks for more than four digits, so v cannot overflow.
    std::int64_t v = 0;
    int n = 0;
    while (n < max && !done() && is_digit(s[i])) {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    // Too few digits count as a premature end if the text ran out, and as invalid if another
    // character stands there.
    if (n < min) return std::unexpected(done() ? TimestampError::PrematureEnd : TimestampError::Invalid);
    return v;
  }
  std::expected<void, TimestampError> literal(char c) {
    if (done()) return std::unexpected(TimestampError::PrematureEnd);
    if (s[i] != c) return std::unexpected(TimestampError::Invalid);
    ++i;
    return {};
  }
  // '+', '-' or U+2212; 0 when none.
  int sign() {
    if (done()) return 0;
    if (s[i] == '+') { ++i; return 1; }
    if (s[i] == '-') { ++i; return -1; }
    // This minus sign takes three bytes in UTF-8.
    if (s.substr(i).starts_with("\xE2\x88\x92")) { i += 3; return -1; }
    return 0;
  }
};

#define TRY(expr)                                              \
  do {                                                         \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)
// Expands to several statements and declares names in the caller's scope, so it needs a braced
// block and a name not yet used there.
#define TRY_ASSIGN(var, expr)                                     \
  auto var##_r = (expr);                                          \
  if (!var##_r) return std::unexpected(var##_r.error());          \
  auto var = *var##_r

// Reads the fraction after '.', nanoseconds from its first nine digits.
std::expected<std::uint32_t, TimestampError> fraction(Cursor& c) {
  std::uint32_t ns = 0;
  int n = 0;
  while (!c.done() && is_digit(c.peek())) {
    // Digits past the ninth are read but dropped without rounding, which also keeps the value
    // within 32 bits.
    if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(c.peek() - '0');
    ++n;
    ++c.i;
  }
  if (n == 0) return std::unexpected(c.done() ? TimestampError::PrematureEnd : TimestampError::Invalid);
  // Scales short fractions to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
  // giving 500,000,000.
  for (int k = n; k < 9; ++k) ns *= 10;
  return ns;
}

R assemble(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
           std::int64_t second, std::uint32_t nanos, std::int64_t offset_secs) {
  // The casts lose nothing because callers have already bounded the month, day and time fields. A
  // day past the end of its month, such as 31 April, is caught here.
  auto local = Instant::from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                   static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                   static_cast<unsigned>(second), nanos);
  if (!local) return std::unexpected(TimestampError::OutOfRange);
  // The offset moves whole minutes, so a leap second stays a leap second.
  auto utc = Instant::from_fields(local->unix_seconds() - offset_secs, local->nanos_field());
  if (!utc) return std::unexpected(TimestampError::OutOfRange);
  return *utc;
}

}  // namespace

std::string_view timestamp_error_text(TimestampError e) {
  switch (e) {
    case TimestampError::PrematureEnd: return "premature end of input";
    case TimestampError::Invalid: return "input contains invalid characters";
    case TimestampError::OutOfRange: return "input is out of range";
    case TimestampError::Trailing: return "trailing input";
  }
  return "";
}

namespace {

// The form every writer of ours uses, "2024-05-01T10:20:30.123Z" (any
// fraction or none), read without the general reader's steps. Returns
// nullopt for any other text, which then goes the general way; for this form
// both give the same result.
std::optional<R> parse_common_form(std::string_view t) {
  const std::size_t n = t.size();
  // The length test comes first because the fixed positions up to 18 are read without further
  // checks; 20 is the length with no fraction.
  if (n < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[n - 1] != 'Z')
    return std::nullopt;
  auto d2 = [&](std::size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
  // d2 does not check its characters, so this loop must pass before any field is computed.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_digit(t[i])) return std::nullopt;
  std::uint32_t nanos = 0;
  if (n > 20) {
    // A dot with no digits before the 'Z' is left to the general reader, which reports the error.
    if (t[19] != '.' || n == 21) return std::nullopt;
    int digits = 0;
    for (std::size_t i = 20; i + 1 < n; ++i) {
      if (!is_digit(t[i])) return std::nullopt;
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
      ++digits;
    }
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  const std::int64_t year = d2(0) * 100 + d2(2), month = d2(5), day = d2(8), hour = d2(11), minute = d2(14),
                     second = d2(17);
  // A field out of range is a final answer and not nullopt, as the general reader would report the
  // same error.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return R(std::unexpected(TimestampError::OutOfRange));
  return assemble(year, month, day, hour, minute, second, nanos, 0);
}

}  // namespace

R parse_timestamp(std::string_view text) {
  if (auto common = parse_common_form(text)) return *common;
  Cursor c{text};
  // Year: 1-4 digits, or a sign with any number of digits.
  c.blanks();
  std::int64_t year = 0;
  if (c.done()) return std::unexpected(TimestampError::PrematureEnd);
  if (int sg = c.sign(); sg != 0) {
    int n = 0;
    bool overflow = false;
    while (!c.done() && is_digit(c.peek())) {
      // Stops the growth before the multiplication can overflow, yet goes on consuming digits. The
      // test is on the value, so leading zeros do no harm.
      if (year > 1'000'000'000) overflow = true;
      else year = year * 10 + (c.peek() - '0');
      ++c.i;
      ++n;
    }
    if (n == 0) return std::unexpected(c.done() ? TimestampError::PrematureEnd : TimestampError::Invalid);
    if (overflow) return std::unexpected(TimestampError::OutOfRange);
    year *= sg;
  } else {
    // A fifth digit is not read without a sign, so "12024-" fails at the separator.
    TRY_ASSIGN(y, c.digits(1, 4));
    year = y;
  }
  auto sep = [&](char ch) -> std::expected<void, TimestampError> {
    c.blanks();
    return c.literal(ch);
  };
  auto num2 = [&]() {
    c.blanks();
    return c.digits(1, 2);
  };
  TRY(sep('-'));
  TRY_ASSIGN(month, num2());
  if (month < 1 || month > 12) return std::unexpected(TimestampError::OutOfRange);
  TRY(sep('-'));
  TRY_ASSIGN(day, num2());
  if (day < 1 || day > 31) return std::unexpected(TimestampError::OutOfRange);
  // Blanks are not skipped here because one space is itself a valid separator; any further ones
  // are taken by num2.
  if (c.done()) return std::unexpected(TimestampError::PrematureEnd);
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return std::unexpected(TimestampError::Invalid);
  ++c.i;
  TRY_ASSIGN(hour, num2());
  if (hour > 23) return std::unexpected(TimestampError::OutOfRange);
  TRY(sep(':'));
  TRY_ASSIGN(minute, num2());
  if (minute > 59) return std::unexpected(TimestampError::OutOfRange);
  TRY(sep(':'));
  TRY_ASSIGN(second, num2());
  if (second > 60) return std::unexpected(TimestampError::OutOfRange);
  std::uint32_t nanos = 0;
  if (!c.done() && c.peek() == '.') {
    ++c.i;
    TRY_ASSIGN(f, fraction(c));
    nanos = f;
  }
  c.blanks();
  if (c.done()) return std::unexpected(TimestampError::PrematureEnd);
  std::int64_t offset = 0;
  char o = c.peek();
  // A zone is required: 'Z', "UTC" in either case, or a signed offset. The size test guards the
  // two characters read ahead.
  if (o == 'Z' || o == 'z') {
    ++c.i;
  } else if ((o == 'U' || o == 'u') && c.s.size() - c.i >= 3 && (c.s[c.i + 1] == 'T' || c.s[c.i + 1] == 't') &&
             (c.s[c.i + 2] == 'C' || c.s[c.i + 2] == 'c')) {
    c.i += 3;
  } else {
    int sg = c.sign();
    if (sg == 0) return std::unexpected(TimestampError::Invalid);
    // The colon is optional in this reader, so "+0200", "+02:00" and "+02 00" all give 7200
    // seconds.
    TRY_ASSIGN(oh, c.digits(2, 2));
    while (!c.done() && (c.peek() == ':' || is_blank(c.peek()))) ++c.i;
    TRY_ASSIGN(om, c.digits(2, 2));
    if (om > 59 || oh > 23) return std::unexpected(TimestampError::OutOfRange);
    // The sign covers hours and minutes together: "-03:30" gives -12600.
    offset = sg * (oh * 3600 + om * 60);
  }
  c.blanks();
  if (!c.done()) return std::unexpected(TimestampError::Trailing);
  return assemble(year, month, day, hour, minute, second, nanos, offset);
}

// Field widths are fixed, the offset needs its colon and "UTC" is not accepted, but a space or
// lower-case 't' may still separate date and time.
R parse_rfc3339_strict(std::string_view text) {
  Cursor c{text};
  TRY_ASSIGN(year, c.digits(4, 4));
  TRY(c.literal('-'));
  TRY_ASSIGN(month, c.digits(2, 2));
  TRY(c.literal('-'));
  TRY_ASSIGN(day, c.digits(2, 2));
  if (c.done()) return std::unexpected(TimestampError::PrematureEnd);
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return std::unexpected(TimestampError::Invalid);
  ++c.i;
  TRY_ASSIGN(hour, c.digits(2, 2));
  TRY(c.literal(':'));
  TRY_ASSIGN(minute, c.digits(2, 2));
  TRY(c.literal(':'));
  TRY_ASSIGN(second, c.digits(2, 2));
  // Ranges are tested after all the fields are read, so "2024-13-01" reports a premature end here,
  // while parse_timestamp reports it as out of range.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60)
    return std::unexpected(TimestampError::OutOfRange);
  std::uint32_t nanos = 0;
  if (!c.done() && c.peek() == '.') {
    ++c.i;
    TRY_ASSIGN(f, fraction(c));
    nanos = f;
  }
  if (c.done()) return std::unexpected(TimestampError::PrematureEnd);
  std::int64_t offset = 0;
  if (c.peek() == 'Z' || c.peek() == 'z') {
    ++c.i;
  } else {
    int sg = c.sign();
    if (sg == 0) return std::unexpected(TimestampError::Invalid);
    TRY_ASSIGN(oh, c.digits(2, 2));
    TRY(c.literal(':'));
    TRY_ASSIGN(om, c.digits(2, 2));
    if (oh > 23 || om > 59) return std::unexpected(TimestampError::OutOfRange);
    offset = sg * (oh * 3600 + om * 60);
  }
  if (!c.done()) return std::unexpected(TimestampError::Trailing);
  return assemble(year, month, day, hour, minute, second, nanos, offset);
}

namespace {

// Non-negative v, zero-padded to at least `width` digits, at `p`; returns
// the end.
char* put_padded(char* p, std::int64_t v, int width) {
  // Digits come out lowest first, so they are gathered here and copied in reverse. The do-while
  // loop yields one digit for zero.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// v must be below 100, or the first character is not a digit.
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Written into a local buffer and appended once.
void append_body(std::string& out, Instant t) {
  Civil c = t.civil();
  // The longest text takes 32 bytes: a sign and six-digit year, 15 characters down to the seconds,
  // and a fraction of 10.
  char buf[48];
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    p = put2(p, static_cast<unsigned>(c.year / 100));
    p = put2(p, static_cast<unsigned>(c.year % 100));
  } else {
    *p++ = c.year < 0 ? '-' : '+';
    // The sign is what lets parse_timestamp read years outside 0..9999 back: 12345 becomes
    // "+12345" and -5 becomes "-0005".
    p = put_padded(p, c.year < 0 ? -c.year : c.year, 4);
  }
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = 'T';
  p = put2(p, c.hour);
  *p++ = ':';
  p = put2(p, c.minute);
  *p++ = ':';
  p = put2(p, c.second);
  std::uint32_t ns = c.nanosecond;
  // Uses the shortest of three, six or nine digits that loses nothing: 120,000,000 gives ".120"
  // and 1,500 gives ".000001500". Zero writes no fraction.
  if (ns != 0) {
    *p++ = '.';
    if (ns % 1'000'000 == 0) p = put_padded(p, ns / 1'000'000, 3);
    else if (ns % 1'000 == 0) p = put_padded(p, ns / 1'000, 6);
    else p = put_padded(p, ns, 9);
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

}  // namespace

void append_timestamp(std::string& out, Instant t) {
  append_body(out, t);
  out.push_back('Z');
}

std::string timestamp_text(Instant t) {
  std::string s;
  append_timestamp(s, t);
  return s;
}

// For years 0 to 9999 the result can be read back by parse_rfc3339_strict, which takes no signed
// years.
void append_timestamp_offset(std::string& out, Instant t) {
  append_body(out, t);
  out += "+00:00";
}

}  // namespace tm_models
