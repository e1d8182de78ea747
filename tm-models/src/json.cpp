#include "tm_models/json.hpp"

#include <bit>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tm_models/number_text.hpp"

namespace tm_models {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonError data_error(std::string message) { return JsonError{JsonErrorKind::Data, std::move(message), 0, 0}; }

JsonError invalid_type(std::string_view unexpected, std::string_view expected) {
  return data_error("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

JsonError invalid_length(std::size_t n, std::string_view expected) {
  return data_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

JsonError missing_field(std::string_view name) { return data_error("missing field `" + std::string(name) + "`"); }

JsonError duplicate_field(std::string_view name) {
  return data_error("duplicate field `" + std::string(name) + "`");
}

namespace {

struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    // Control bytes, the quote and the backslash. Bytes from 0x80 up are not marked, so UTF-8 is
    // copied unchanged.
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

}  // namespace

namespace {

// Where the next byte that needs an escape is, from `i` on (s.size() when
// none): sixteen bytes per step where the vector unit allows.
std::size_t escape_at(std::string_view s, std::size_t i) {
  // Unsigned, because a byte from 0x80 up would otherwise be a negative index into the table where
  // char is signed.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Bytes below 0x20, found as unsigned by subtracting with saturation.
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  // Loads only full blocks, so it never reads past the end; the plain loop below takes the last
  // bytes, or all of them without SSE2.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Saturation stops at zero: 0x1F gives 0 and counts as a control, 0x20 gives 1 and 0xC3 gives
    // 0xA4, so neither does. A signed comparison would take 0xC3 for a small number.
    const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, below), zero);
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(stop);
    // Bit k stands for byte k, so the lowest set bit is the first hit. The test for zero is needed
    // because the count is undefined for 0.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !kEscape.escape[p[i]]) ++i;
  return i;
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  // `start` is the first byte not yet copied. Each hit flushes the run before it, and the append
  // after the loop writes what is left.
  for (std::size_t i = escape_at(s, 0); i < s.size(); i = escape_at(s, i + 1)) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_json_f64(std::string& out, double x) {
  // JSON has no form for NaN or the infinities, so they become null and do not read back as
  // numbers.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_f64_short(out, x);
}

// Writes no spaces, which the walkers over compact text depend on. The recursion goes as deep as
// the value is nested.
void write_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      append_u64(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      append_i64(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      write_json_f64(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members come out in the map's own order, so equal objects give their keys in the same
      // order.
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, k);
        out.push_back(':');
        write_json(out, e);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      out += "null";
      return;
  }
}

std::string to_json_text(const Json& value) {
  std::string s;
  write_json(s, value);
  return s;
}

namespace {

// `alike` also tells numbers apart by their bits, so 0.0 and -0.0 differ.
bool equal_values(const Json& a, const Json& b, bool alike) {
  // Types are compared first, so 1 and 1.0 differ, and so does the same integer stored once as
  // signed and once as unsigned.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // By bits a NaN matches an identical NaN, which == never does.
      return alike ? std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>())
                   : a.get<double>() == b.get<double>();
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal_values(x[i], y[i], alike)) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      // One bound is enough because the sizes are equal; both maps keep the same key order, so
      // equal objects line up pair by pair.
      for (; i != x.end(); ++i, ++j) {
        if (i->first != j->first || !equal_values(i->second, j->second, alike)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

bool json_equal(const Json& a, const Json& b) { return equal_values(a, b, false); }

bool json_identical(const Json& a, const Json& b) { return equal_values(a, b, true); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Makes text printable on one line. Quotes and backslashes stay as they are, so the result cannot
// be turned back: a line break and a written \n look the same.
std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[12];
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F), CSI among them.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])));
      out += buf;
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Names the value found, for the first half of an invalid_type message. Scalars show their value,
// containers only their kind.
std::string unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + f64_short(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

}  // namespace tm_models
