/*
 * Parses JSON from a string view by moving one byte cursor, i_, forward. Callers can build a whole
 * Json tree, skip a value, or pull typed values and walk containers themselves. A container is
 * walked by opening it, asking for the next key or element before each value, and consuming the
 * closing bracket in a separate step. The cursor and the remaining nesting depth are shared by
 * these paths, so each opened level has to be given back. Failures come back as std::unexpected,
 * and their line and column are worked out from the cursor at that moment.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>


#include "tm_models/json.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/number_text.hpp"
#include "tm_models/plain_run.hpp"

namespace tm_models {
namespace {

// Past the run of bytes that stand for themselves from `i` on.
// Kept out of line, so that scan_string_body() stays small enough to be
// inlined into its callers.
[[gnu::noinline]] std::size_t plain_end(std::string_view s, std::size_t i) { return plain_run_end(s, i); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp: the escape decoder has already excluded lone surrogates, and the largest
// surrogate pair gives 0x10FFFF, which fits four bytes. As an example, 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at p (0 when invalid).
std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  // The first byte is read before avail is looked at, so the caller must pass at least one byte.
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // Must come before the loop, which reads up to p[n - 1]; a sequence cut off by the end of the
  // text is invalid.
  if (avail < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // The bit pattern alone is not enough. C0 80 decodes to 0 and is overlong for two bytes, and ED
  // A0 80 decodes to the surrogate 0xD800; both are rejected here.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

JsonReader::Pos JsonReader::position_of(std::size_t i) const {
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < i && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, i - start};
}

// For a byte that has already been consumed: i_ is then one past it, which makes the column the
// 1-based number of that byte.
JsonError JsonReader::error(JsonErrorKind kind, std::string message) const {
  auto p = position_of(i_);
  return JsonError{kind, std::move(message), p.line, p.column};
}

// For a byte that was looked at but not consumed. Adding one gives the column error() would report
// after consuming it, and the clamp keeps an error at the end of the text from pointing beyond it.
JsonError JsonReader::peek_error(JsonErrorKind kind, std::string message) const {
  auto p = position_of(std::min(s_.size(), i_ + 1));
  return JsonError{kind, std::move(message), p.line, p.column};
}

JsonError JsonReader::fix(JsonError e) const {
  if (e.line == 0) {
    auto p = position_of(i_);
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

// A failed call restores the counter, so leave() belongs only after a successful enter(). Because
// the test follows the decrement, a counter of 1 already refuses the next container. Callers enter
// before stepping over the bracket, so that peek_error() points at it.
JsonReader::Result<void> JsonReader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return std::unexpected(peek_error(JsonErrorKind::Syntax, "recursion limit exceeded"));
  }
  return {};
}

// The caller has consumed the first letter, so rest is "ull" for null. Each byte is consumed
// before it is compared, which places the error on the mismatch. What follows the word is not
// examined: in "nullx" the x is left for the next read.
JsonReader::Result<void> JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(JsonErrorKind::Eof, "EOF while parsing a value"));
    char c = s_[i_++];
    if (c != want) return std::unexpected(error(JsonErrorKind::Syntax, "expected ident"));
  }
  return {};
}

// Requires i_ to be on a minus sign or a digit, since s_[i_] is read without a bounds check. The
// first part checks the grammar and finds the end; the second converts that span to an unsigned,
// signed or floating value.
JsonReader::Result<Json> JsonReader::parse_number() {
  const std::size_t start = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  auto digit_at = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (i_ >= s_.size()) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
  if (!digit_at(i_)) return std::unexpected(peek_error(JsonErrorKind::Syntax, "invalid number"));
  if (s_[i_] == '0') {
    ++i_;
    // A leading zero must stand alone, so "01" is refused while "0" and "0.5" pass.
    if (digit_at(i_)) return std::unexpected(peek_error(JsonErrorKind::Syntax, "invalid number"));
  } else {
    while (digit_at(i_)) ++i_;
  }
  bool is_float = false, has_exponent = false;
  std::size_t places = 0;
  // Counts digits without sign or point, including a leading zero: "-12.50" has digits = 4 and
  // places = 2.
  std::size_t digits = i_ - start - (negative ? 1 : 0);
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    is_float = true;
    if (!digit_at(i_)) {
      // Text that stops after the point is reported as Eof, a wrong character there as Syntax; the
      // exponent below makes the same distinction.
      if (i_ >= s_.size()) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
      return std::unexpected(peek_error(JsonErrorKind::Syntax, "invalid number"));
    }
    const std::size_t from = i_;
    while (digit_at(i_)) ++i_;
    places = i_ - from;
    digits += places;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    is_float = true;
    has_exponent = true;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit_at(i_)) {
      if (i_ >= s_.size()) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
      return std::unexpected(peek_error(JsonErrorKind::Syntax, "invalid number"));
    }
    while (digit_at(i_)) ++i_;
  }
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  if (!is_float) {
    if (!negative) {
      std::uint64_t u;
      auto r = std::from_chars(b, e, u);
      if (r.ec == std::errc{}) return Json(u);
    } else {
      std::int64_t v;
      auto r = std::from_chars(b, e, v);
      // The test for 0 sends "-0" on to the floating-point conversion, because an integer could
      // not keep the sign.
      if (r.ec == std::errc{} && v != 0) return Json(v);
    }
    // Zero with a minus sign and integers beyond 64 bits become doubles.
  }
  if (is_float && !has_exponent && digits <= 15) {
    // At most fifteen digits fit a double exactly, and so does 10^k for the
    // k <= 22 places: their quotient, rounded once, is what from_chars gives.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t m = 0;
    for (const char* p = b + (negative ? 1 : 0); p != e; ++p)
      if (*p != '.') m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    // For "12.50", m is 1250 and places is 2, so q is 1250 / 100 = 12.5. The integer part has at
    // least one digit, so places is at most 14 here and stays inside the table. Negating
    // afterwards keeps the sign of "-0.0".
    const double q = static_cast<double>(m) / kPow10[places];
    return Json(negative ? -q : q);
  }
  double d;
  auto r = std::from_chars(b, e, d);
  // from_chars reports overflow and underflow with the same code and leaves d unset, so strtod
  // tells them apart: 1e400 gives infinity and is an error, 1e-400 gives zero and is accepted. The
  // copy supplies the terminating null that strtod needs.
  if (r.ec == std::errc::result_out_of_range) {
    double v = std::strtod(std::string(b, e).c_str(), nullptr);
    if (std::isinf(v)) return std::unexpected(error(JsonErrorKind::Syntax, "number out of range"));
    d = v;  // underflow: the nearest representable value, possibly zero
  } else if (r.ec != std::errc{}) {
    return std::unexpected(error(JsonErrorKind::Syntax, "invalid number"));
  }
  return Json(d);
}

// Most strings are one plain run up to the closing quote; that case is
// inlined into the callers, the rest is scan_string_rest().
inline JsonReader::Result<bool> JsonReader::scan_string_body(std::string* out) {
  // Expects i_ just past the opening quote. If the run does not end at a quote, nothing has been
  // appended and i_ has not moved, so scan_string_rest() can start over from the same place
  // without duplicating text.
  const std::size_t run = plain_end(s_, i_);
  if (run < s_.size() && s_[run] == '"') {
    if (out) out->append(s_.data() + i_, run - i_);
    i_ = run + 1;
    return false;
  }
  return scan_string_rest(out);
}

// Gives an owned, decoded copy; the cursor must already be past the opening quote and ends up past
// the closing one.
JsonReader::Result<std::string> JsonReader::parse_string_body() {
  std::string out;
  if (auto r = scan_string_body(&out); !r) return std::unexpected(r.error());
  return out;
}

// Alternates between copying a plain run and handling the one byte that stopped it. The result
// tells whether a backslash escape occurred, in which case the raw text differs from the decoded
// string. With a null out the string is checked in full but not stored.
JsonReader::Result<bool> JsonReader::scan_string_rest(std::string* out) {
  bool escaped = false;
  while (true) {
    const std::size_t run = plain_end(s_, i_);
    if (out) out->append(s_.data() + i_, run - i_);
    i_ = run;
    if (i_ >= s_.size()) return std::unexpected(error(JsonErrorKind::Eof, "EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return escaped;
    }
    // A byte that is not a quote, a control byte or 0x80 and above is taken for a backslash
    // further down, so plain_end() must not stop at anything else.
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error(JsonErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A valid multibyte sequence is copied unchanged and does not set escaped, so callers may
    // still slice such a string straight from the text.
    if (c >= 0x80) {
      std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(s_.data() + i_), s_.size() - i_);
      if (n == 0) {
        ++i_;
        return std::unexpected(error(JsonErrorKind::Syntax, "invalid unicode code point"));
      }
      if (out) out->append(s_.data() + i_, n);
      i_ += n;
      continue;
    }
    // Backslash escape.
    escaped = true;
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(JsonErrorKind::Eof, "EOF while parsing a string"));
    char esc = s_[i_++];
    char decoded;
    switch (esc) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        // Reads exactly four digits, most significant first: "0041" gives 4 * 16 + 1 = 65. Each
        // digit is consumed before it is judged, so an error includes the bad one.
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return std::unexpected(error(JsonErrorKind::Eof, "EOF while parsing a string"));
            int h = hex_value(s_[i_++]);
            if (h < 0) return std::unexpected(error(JsonErrorKind::Syntax, "invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t u = *cp;
        // A low surrogate is valid only as the second half of a pair, so it cannot come first.
        if (u >= 0xDC00 && u <= 0xDFFF)
          return std::unexpected(error(JsonErrorKind::Syntax, "lone leading surrogate in hex escape"));
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ < s_.size()) ++i_;
            return std::unexpected(error(JsonErrorKind::Syntax, "unexpected end of hex escape"));
          }
          i_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF)
            return std::unexpected(error(JsonErrorKind::Syntax, "lone leading surrogate in hex escape"));
          // Each half carries ten bits above 0x10000. For D83D and DE00 this is 0x10000 + (0x3D <<
          // 10) + 0x200 = 0x1F600.
          u = 0x10000 + ((u - 0xD800) << 10) + (*lo - 0xDC00);
        }
        if (out) append_utf8(*out, u);
        continue;
      }
      default:
        return std::unexpected(error(JsonErrorKind::Syntax, "invalid escape"));
    }
    if (out) out->push_back(decoded);
  }
}

// Stops right behind the value. Whatever follows is left to the caller, which uses end() to insist
// that the text is finished.
JsonReader::Result<Json> JsonReader::read_value() { return read_value_at_depth(); }

// Chooses by the first byte after whitespace and calls itself for the contents of arrays and
// objects. Recursion is bounded by enter(), which is called for each container before its
// contents.
JsonReader::Result<Json> JsonReader::read_value_at_depth() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++i_;
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return Json(nullptr);
    case 't':
      ++i_;
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return Json(true);
    case 'f':
      ++i_;
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return Json(false);
    case '"': {
      ++i_;
      // Built straight from the text when it holds no escape.
      const std::size_t from = i_;
      auto escaped = scan_string_body(nullptr);
      if (!escaped) return std::unexpected(escaped.error());
      // i_ is now past the closing quote, hence the minus one. For "ab" with its opening quote at
      // offset 0, from is 1 and i_ is 4, giving length 2.
      if (!*escaped) return Json(s_.substr(from, i_ - 1 - from));
      // The first scan only checked the string; a second one decodes it directly into the storage
      // of the new value, without a temporary string.
      Json v(Json::value_t::string);
      decode_string_at(from, v.get_ref<std::string&>());
      return v;
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++i_;
      Json arr = Json::array();
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) {
          // Every exit after a successful enter() gives the level back, failed ones included, so
          // depth_left_ stays balanced.
          leave();
          return std::unexpected(more.error());
        }
        if (!*more) break;
        auto v = read_value_at_depth();
        if (!v) {
          leave();
          return std::unexpected(v.error());
        }
        arr.get_ref<Json::array_t&>().push_back(std::move(*v));
      }
      // next_element() saw the closing bracket but did not consume it; end_seq() does. Leaving
      // first means its error return needs no leave() of its own.
      leave();
      if (auto r = end_seq(); !r) return std::unexpected(r.error());
      return arr;
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++i_;
      Json obj = Json::object();
      auto& map = obj.get_ref<Json::object_t&>();
      bool first = true;
      // Reused for all escaped keys of this object. Nested objects have their own, so a key that
      // views this buffer survives the reading of its value.
      std::string decoded;
      while (true) {
        // next_key() step for step, with the key left in the text.
        auto here = key_start(first);
        if (!here) {
          leave();
          return std::unexpected(here.error());
        }
        if (!*here) break;
        const std::size_t from = i_;
        auto escaped = scan_string_body(nullptr);
        if (!escaped) {
          leave();
          return std::unexpected(escaped.error());
        }
        std::string_view key = s_.substr(from, i_ - 1 - from);
        // An unescaped key remains a view of the source text and is copied only on insertion.
        // Decoding appends, so the buffer is cleared first.
        if (*escaped) {
          decoded.clear();
          decode_string_at(from, decoded);
          key = decoded;
        }
        if (auto colon = key_colon(); !colon) {
          leave();
          return std::unexpected(colon.error());
        }
        auto v = read_value_at_depth();
        if (!v) {
          leave();
          return std::unexpected(v.error());
        }
        // Keys mostly come in order (our own texts always do): those go in
        // at the end without a search; a repeated key keeps the last value.
        if (map.empty() || std::string_view(std::prev(map.end())->first) < key)
          map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                           std::forward_as_tuple(std::move(*v)));
        else
          map.insert_or_assign(std::string(key), std::move(*v));
      }
      leave();
      if (auto r = end_map(); !r) return std::unexpected(r.error());
      return obj;
    }
    default:
      // This test establishes what parse_number() requires of the cursor.
      if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
      return std::unexpected(peek_error(JsonErrorKind::Syntax, "expected value"));
  }
}

// Walks the value the way read_value_at_depth() does, step for step, so that
// the same byte raises the same error; only nothing is built.
JsonReader::Result<void> JsonReader::skip_value() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++i_;
      return parse_ident("ull");
    case 't':
      ++i_;
      return parse_ident("rue");
    case 'f':
      ++i_;
      return parse_ident("alse");
    case '"': {
      ++i_;
      auto s = scan_string_body(nullptr);
      // A skipped string still goes through the UTF-8 and escape checks, so bad text is not hidden
      // by skipping.
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[':
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      ++i_;
      const bool map = *c == '{';
      bool first = true;
      while (true) {
        // Both calls follow one convention: an error, false at the closing bracket, or true with
        // the cursor ready for a value. That lets arrays and objects share the loop.
        auto more = map ? skip_key(first) : next_element(first);
        if (!more) {
          leave();
          return std::unexpected(more.error());
        }
        if (!*more) break;
        if (auto v = skip_value(); !v) {
          leave();
          return v;
        }
      }
      leave();
      return map ? end_map() : end_seq();
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        // The number's value decides "number out of range", so it is converted.
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(peek_error(JsonErrorKind::Syntax, "expected value"));
  }
}

// Anything peek_ws() still finds is an error, so this belongs after the last value has been read.
JsonReader::Result<void> JsonReader::end() {
  if (peek_ws()) return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing characters"));
  return {};
}

// Builds the error for a value of the wrong kind. Containers are named from their opening bracket
// without reading their contents. Scalars are parsed first, so that the message can show the
// value; if one is malformed, its own syntax error is returned instead.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
  if (*c == '[') return fix(invalid_type("sequence", expected));
  if (*c == '{') return fix(invalid_type("map", expected));
  auto v = read_value();
  if (!v) return v.error();
  return fix(invalid_type(unexpected_text(*v), expected));
}

// The end of the text also goes to invalid_type_here(), which turns it into an Eof error; the
// other typed readers do the same.
JsonReader::Result<std::string> JsonReader::read_string(std::string_view expected) {
  auto c = peek_ws();
  if (c && *c == '"') {
    ++i_;
    return parse_string_body();
  }
  return std::unexpected(invalid_type_here(expected));
}

// The result views the source text when there is no escape, and scratch otherwise. It must
// therefore be used before scratch is changed, and while the text still exists.
JsonReader::Result<std::string_view> JsonReader::read_string_view(std::string_view expected, std::string& scratch) {
  auto c = peek_ws();
  if (c && *c == '"') {
    ++i_;
    const std::size_t from = i_;
    auto escaped = scan_string_body(nullptr);
    if (!escaped) return std::unexpected(escaped.error());
    if (!*escaped) return s_.substr(from, i_ - 1 - from);
    scratch.clear();
    decode_string_at(from, scratch);
    return std::string_view(scratch);
  }
  return std::unexpected(invalid_type_here(expected));
}

// Runs a second reader over the same text, so the cursor of this one does not move. from must be
// the first byte inside a string that has already been scanned successfully. Output is appended,
// so callers start with an empty string.
void JsonReader::decode_string_at(std::size_t from, std::string& out) const {
  JsonReader again(s_, Mark{from, depth_left_});
  (void)again.scan_string_body(&out);  // checked once already: cannot fail
}

// The offset comes from pointer subtraction, so key.text must be a view into this reader's own
// text.
std::string JsonReader::key_text(const RawKey& key) const {
  if (!key.escaped) return std::string(key.text);
  std::string out;
  decode_string_at(static_cast<std::size_t>(key.text.data() - s_.data()), out);
  return out;
}

// Integers are accepted and converted, so 3 reads as 3.0; those too large for exact representation
// are rounded.
JsonReader::Result<double> JsonReader::read_f64(std::string_view expected) {
  auto c = peek_ws();
  if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    return n->get<double>();
  }
  return std::unexpected(invalid_type_here(expected));
}

// parse_number() stores non-negative integers as unsigned, so these need a range check:
// 9223372036854775808 is one too large and is refused. Numbers it stores as doubles, such as 1.0,
// -0 or integers beyond 64 bits, give a type error.
JsonReader::Result<std::int64_t> JsonReader::read_i64(std::string_view expected) {
  auto c = peek_ws();
  if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    if (n->is_number_unsigned()) {
      auto u = n->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        JsonError e = data_error("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(expected));
        return std::unexpected(fix(std::move(e)));
      }
      return static_cast<std::int64_t>(u);
    }
    // The unsigned case has to be handled first, because is_number_integer() is true for unsigned
    // values too.
    if (n->is_number_integer()) return n->get<std::int64_t>();
    return std::unexpected(fix(invalid_type(unexpected_text(*n), expected)));
  }
  return std::unexpected(invalid_type_here(expected));
}

// A leading n commits to null, so "nope" is an error and not false. On false only whitespace has
// been passed, and the caller can read the value next.
JsonReader::Result<bool> JsonReader::read_null_if_present() {
  auto c = peek_ws();
  if (c && *c == 'n') {
    ++i_;
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    return true;
  }
  return false;
}

// On success the bracket is consumed and one nesting level is taken, which the caller must give
// back when it closes the container.
JsonReader::Result<JsonReader::Shape> JsonReader::begin(std::string_view expected) {
  auto c = peek_ws();
  if (c && (*c == '{' || *c == '[')) {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    ++i_;
    return *c == '{' ? Shape::Map : Shape::Seq;
  }
  return std::unexpected(invalid_type_here(expected));
}

// Peeking does not consume the bracket, so begin() finds the same byte again. An array here is
// reported as a sequence where a map was expected.
JsonReader::Result<JsonReader::Shape> JsonReader::begin_map_only(std::string_view expected) {
  auto c = peek_ws();
  if (c && *c == '{') return begin(expected);
  return std::unexpected(invalid_type_here(expected));
}

JsonReader::Result<JsonReader::Shape> JsonReader::begin_seq_only(std::string_view expected) {
  auto c = peek_ws();
  if (c && *c == '[') return begin(expected);
  return std::unexpected(invalid_type_here(expected));
}

// The two halves of a key around its string, shared by next_key() and
// next_raw_key(); forced inline because they run for every member read.
[[gnu::always_inline]] inline JsonReader::Result<bool> JsonReader::key_start(bool& first) {
  // On true the cursor is just inside the key's opening quote, where the string scanners start. On
  // false the closing brace is still unread, for end_map() to consume. The caller's first flag
  // decides whether a comma is required, and a brace after that comma is a trailing comma.
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing an object"));
  if (*c == '}') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error(JsonErrorKind::Syntax, "expected `,` or `}`"));
    ++i_;
    c = peek_ws();
    if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
    if (*c == '}') return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing comma"));
  }
  first = false;
  if (*c != '"') return std::unexpected(peek_error(JsonErrorKind::Syntax, "key must be a string"));
  ++i_;
  return true;
}

[[gnu::always_inline]] inline JsonReader::Result<void> JsonReader::key_colon() {
  auto colon = peek_ws();
  // Remembers where the key ended, after any whitespace, for at_key(). Each later key overwrites
  // it, including keys inside the value, so at_key() has to be used before the value is read.
  after_key_ = i_;
  if (!colon) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(peek_error(JsonErrorKind::Syntax, "expected `:`"));
  ++i_;
  return {};
}

// An empty optional means the end of the object, while an empty key is a present but empty string.
// On success the colon is consumed too, and the value comes next.
JsonReader::Result<std::optional<std::string>> JsonReader::next_key(bool& first) {
  auto key_here = key_start(first);
  if (!key_here) return std::unexpected(key_here.error());
  if (!*key_here) return std::optional<std::string>();
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  if (auto r = key_colon(); !r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*key));
}

JsonReader::Result<std::optional<JsonReader::RawKey>> JsonReader::next_raw_key(bool& first) {
  auto key_here = key_start(first);
  if (!key_here) return std::unexpected(key_here.error());
  if (!*key_here) return std::optional<RawKey>();
  const std::size_t from = i_;
  auto escaped = scan_string_body(nullptr);
  if (!escaped) return std::unexpected(escaped.error());
  // The slice must be taken before key_colon() moves i_. It holds the raw text, so a key marked as
  // escaped needs key_text() before it is compared with a name.
  RawKey key{s_.substr(from, i_ - 1 - from), *escaped};
  if (auto r = key_colon(); !r) return std::unexpected(r.error());
  return std::optional<RawKey>(key);
}

JsonReader::Result<bool> JsonReader::skip_key(bool& first) {
  auto key = next_raw_key(first);
  if (!key) return std::unexpected(key.error());
  return key->has_value();
}

// Unlike fix(), replaces any position the error has, because the cursor is already past the colon.
// In {"a" :1} after_key_ is 5, the offset of the colon, so column 5 is reported.
JsonError JsonReader::at_key(JsonError e) const {
  auto p = position_of(after_key_);
  e.line = p.line;
  e.column = p.column;
  return e;
}

// Same protocol as key_start(): false leaves the closing bracket for end_seq(), and true leaves
// the cursor on the first byte of the element or the whitespace before it.
JsonReader::Result<bool> JsonReader::next_element(bool& first) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a list"));
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(peek_error(JsonErrorKind::Syntax, "expected `,` or `]`"));
    ++i_;
    c = peek_ws();
    if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a value"));
    if (*c == ']') return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing comma"));
  }
  first = false;
  return true;
}

// After a loop that ran until next_key() found no more, the brace is next. The errors arise when a
// caller stops early and members remain.
JsonReader::Result<void> JsonReader::end_map() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing an object"));
  if (*c == '}') {
    ++i_;
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing comma"));
  return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing characters"));
}

JsonReader::Result<void> JsonReader::end_seq() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(JsonErrorKind::Eof, "EOF while parsing a list"));
  if (*c == ']') {
    ++i_;
    return {};
  }
  // Looks behind the comma to tell [1,2,] from [1,2,3] when a caller stopped after two elements:
  // the first is a trailing comma, the second trailing characters.
  if (*c == ',') {
    ++i_;
    auto n = peek_ws();
    if (n && *n == ']') return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing comma"));
  }
  return std::unexpected(peek_error(JsonErrorKind::Syntax, "trailing characters"));
}

// Accepts exactly one value: "1 2" fails in end(), and empty text fails in read_value() with an
// Eof error.
std::expected<Json, JsonError> parse_json(std::string_view text) {
  JsonReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return v;
}

}  // namespace tm_models
