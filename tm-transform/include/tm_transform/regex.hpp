// Compiled patterns with look-around and back-references (PCRE2, UTF and
// Unicode classes, `$` only at the very end, JIT when available). Every search
// stops after 1,000,000 backtracking steps and reports that as an error.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tm_transform {

// A pattern that did not compile. to_string() reads "Parsing error at
// position {position}: {message}".
struct RegexError {
  std::size_t position = 0;
  std::string message;

  std::string to_string() const;
  // A parse error of our own at `position`: message "General parsing error: {text}".
  static RegexError general(std::size_t position, std::string_view text);
};

class Regex {
 public:
  // Compiles `pattern` with the default syntax (case-sensitive unless the
  // pattern says otherwise; `.` stops at a line feed). Thread-safe.
  static std::expected<std::shared_ptr<const Regex>, RegexError> compile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Unanchored search. true/false for match/no match; an error text when the
  // search failed (step or stack limit reached, invalid UTF-8 in `text`).
  // Many threads may search with one Regex at once; each thread uses its own
  // match data.
  std::expected<bool, std::string> search(std::string_view text) const;

  // The same for a text the caller has already checked to be valid UTF-8, so
  // the engine skips its own check (the caller must be right).
  std::expected<bool, std::string> search_valid_utf8(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  Regex() = default;
  std::expected<bool, std::string> run(std::string_view valid_utf8) const;

  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8, kept out of the header
  bool jit_ = false;
};

}  // namespace tm_transform
