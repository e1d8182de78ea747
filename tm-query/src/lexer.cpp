// A hand-written longest-match scanner. Every token rule starts with an
// ASCII character, so the first byte picks the candidate rules; non-ASCII
// bytes only ever occur inside strings and comments.
#include "tm_query/lexer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tm_query {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// The word rules that beat Ident on the same lexeme.
std::optional<Token> keyword(std::string_view w) {
  switch (w.size()) {
    case 2:
      if (w == "if") return Token{TokenKind::If, {}};
      break;
    case 4:
      if (w == "elif") return Token{TokenKind::ElseIf, {}};
      if (w == "else") return Token{TokenKind::Else, {}};
      if (w == "true" || w == "True") return Token{TokenKind::Bool, true};
      break;
    case 5:
      if (w == "false" || w == "False") return Token{TokenKind::Bool, false};
      break;
    case 6:
      if (w == "return") return Token{TokenKind::Return, {}};
      break;
    default: break;
  }
  return std::nullopt;
}

// The numeral rounded to the nearest double; beyond the range +inf, and a
// fraction too small for any double 0.
double numeral_value(std::string_view lexeme) {
  double v = 0;
  const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view whole = lexeme.substr(0, lexeme.find('.'));
    const bool big = whole.find_first_not_of('0') != std::string_view::npos;
    return big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

// The text of a string lexeme: without its quotes, each backslash + quote
// turned into a quote, nothing else translated.
std::string string_value(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
      out.push_back('"');
      ++i;
    } else {
      out.push_back(body[i]);
    }
  }
  return out;
}

// End (one past the closing quote) of the longest string lexeme at `start`,
// or 0 when none. A quote right after a backslash may be part of the body
// or close it; any other quote must close it, so the lexeme ends at the
// first such quote, or else at the last quote after a backslash.
std::size_t string_end(std::string_view s, std::size_t start) {
  std::size_t last_soft = 0;
  for (std::size_t j = start + 1; j < s.size(); ++j) {
    if (s[j] != '"') continue;
    if (j > start + 1 && s[j - 1] == '\\') {
      last_soft = j + 1;
      continue;
    }
    return j + 1;
  }
  return last_soft;
}

}  // namespace

std::optional<std::pair<Token, Span>> Lexer::next() {
  const std::string_view s = text_;
  while (!done_ && pos_ < s.size()) {
    const std::size_t lo = pos_;
    const char c = s[lo];
    std::size_t hi = lo + 1;
    Token tok;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        while (hi < s.size() && (s[hi] == ' ' || s[hi] == '\t' || s[hi] == '\r')) ++hi;
        pos_ = hi;
        continue;
      case '\n':
        ++line_;
        pos_ = hi;
        continue;
      case '#': {
        const auto lf = s.find('\n', lo);
        pos_ = lf == std::string_view::npos ? s.size() : lf;
        continue;
      }
      case '"': {
        hi = string_end(s, lo);
        if (hi == 0) {
          done_ = true;
          return std::nullopt;
        }
        tok = Token{TokenKind::String, string_value(s.substr(lo + 1, hi - lo - 2))};
        break;
      }
      case '+': tok.kind = TokenKind::Plus; break;
      case '-': tok.kind = TokenKind::Minus; break;
      case '*': tok.kind = TokenKind::Star; break;
      case '/': tok.kind = TokenKind::Slash; break;
      case '%': tok.kind = TokenKind::Percent; break;
      case '(': tok.kind = TokenKind::LParen; break;
      case ')': tok.kind = TokenKind::RParen; break;
      case '[': tok.kind = TokenKind::LBracket; break;
      case ']': tok.kind = TokenKind::RBracket; break;
      case '{': tok.kind = TokenKind::LBrace; break;
      case '}': tok.kind = TokenKind::RBrace; break;
      case ',': tok.kind = TokenKind::Comma; break;
      case ':': tok.kind = TokenKind::Colon; break;
      case ';': tok.kind = TokenKind::Semi; break;
      case '=':
        if (hi < s.size() && s[hi] == '=') {
          ++hi;
          tok.kind = TokenKind::Equals;
        } else {
          tok.kind = TokenKind::Assign;
        }
        break;
      default:
        if (is_digit(c)) {
          while (hi < s.size() && is_digit(s[hi])) ++hi;
          if (hi < s.size() && s[hi] == '.') {
            ++hi;
            while (hi < s.size() && is_digit(s[hi])) ++hi;
          }
          tok = Token{TokenKind::Number, numeral_value(s.substr(lo, hi - lo))};
        } else if (is_ident_start(c)) {
          while (hi < s.size() && is_ident_char(s[hi])) ++hi;
          const std::string_view word = s.substr(lo, hi - lo);
          if (auto kw = keyword(word)) {
            tok = std::move(*kw);
          } else {
            tok = Token{TokenKind::Ident, std::string(word)};
          }
        } else {
          done_ = true;  // a character that starts no token ends the stream
          return std::nullopt;
        }
    }
    pos_ = hi;
    return std::pair{std::move(tok), Span{lo, hi, line_}};
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace tm_query
