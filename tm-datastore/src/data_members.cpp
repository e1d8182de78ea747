// A strict scan of a data object's top-level members. It accepts exactly what
// the system's JSON reader accepts (same grammar, string rules and UTF-8
// checks) and gives up, rather than guess, on the few forms whose acceptance
// depends on more than the text's shape: deep nesting (the reader's depth
// limit) and numbers that overflow or underflow a double.
#include "tm_datastore/data_members.hpp"

#include <charconv>
#include <system_error>

namespace tm_datastore {

namespace {

// Deeper texts go to the full reader, which owns the nesting limit.
constexpr int kMaxDepth = 32;

// Bytes that stand for themselves inside a string.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p, at least one byte available (0
// when invalid: overlong forms, surrogates and code points past U+10FFFF).
std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole_object(std::vector<DataMember>& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(1, &out)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // Four hex digits of a \u escape.
  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(*p_++);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // At the opening quote; ends past the closing one.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
      while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      escaped = true;
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t u;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            std::uint32_t lo;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool digits() {
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return true;
  }

  bool number(DataMember::Form& form) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else {
      digits();
    }
    auto int_digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      is_float = true;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      is_float = true;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // Up to 18 digits always fit 64 bits and are written back as read; minus
    // zero is read as a double and written "-0.0".
    bool minus_zero = negative && int_digits == 1 && start[1] == '0';
    if (!is_float && int_digits <= 18 && !minus_zero) {
      form = DataMember::Form::Verbatim;
      return true;
    }
    // The reader takes these as doubles; out-of-range ones are its to judge.
    double d;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc{} || r.ptr != p_) return false;
    form = DataMember::Form::Other;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // At the value's first byte (whitespace skipped).
  bool value(int depth, DataMember::Form& form) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        if (!string(escaped)) return false;
        form = escaped ? DataMember::Form::Other : DataMember::Form::PlainString;
        return true;
      }
      case '{':
        form = DataMember::Form::Other;
        return object(depth + 1, nullptr);
      case '[':
        form = DataMember::Form::Other;
        return array(depth + 1);
      case 't':
        form = DataMember::Form::Verbatim;
        return literal("true");
      case 'f':
        form = DataMember::Form::Verbatim;
        return literal("false");
      case 'n':
        form = DataMember::Form::Verbatim;
        return literal("null");
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(form);
        return false;
    }
  }

  // At '{'; collects the members into `out` when given.
  bool object(int depth, std::vector<DataMember>* out) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* name = p_ + 1;
      bool escaped = false;
      if (!string(escaped)) return false;
      std::string_view name_text(name, static_cast<std::size_t>(p_ - 1 - name));
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      const char* v = p_;
      DataMember::Form form;
      if (!value(depth, form)) return false;
      if (out) out->push_back({name_text, std::string_view(v, static_cast<std::size_t>(p_ - v)), escaped, form});
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  // At '['.
  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      DataMember::Form form;
      if (!value(depth, form)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool scan_data_members(std::string_view text, std::vector<DataMember>& out) {
  out.clear();
  return Scanner(text).whole_object(out);
}

}  // namespace tm_datastore
