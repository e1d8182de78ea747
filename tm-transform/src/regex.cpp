#include "tm_transform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "tm_platform/utf8.hpp"

namespace tm_transform {

namespace {

constexpr std::uint32_t kMatchLimit = 1'000'000;
// Interpreter recursion and heap caps keep a pathological pattern from
// exhausting memory; the JIT is bounded by its own stack instead.
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackMin = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Per-thread match state: a one-pair match data block (enough for a yes/no
// search with any pattern) and a match context carrying the limits and a JIT
// stack.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadMatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context) {
      pcre2_set_match_limit(context, kMatchLimit);
      pcre2_set_depth_limit(context, kDepthLimit);
      pcre2_set_heap_limit(context, kHeapLimitKiB);
      jit_stack = pcre2_jit_stack_create(kJitStackMin, kJitStackMax, nullptr);
      if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
  }
  ~ThreadMatchState() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

std::string RegexError::to_string() const { return fmt::format("Parsing error at position {}: {}", position, message); }

RegexError RegexError::general(std::size_t position, std::string_view text) {
  return RegexError{position, fmt::format("General parsing error: {}", text)};
}

std::expected<std::shared_ptr<const Regex>, RegexError> Regex::compile(std::string_view pattern) {
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx) pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) return std::unexpected(RegexError{static_cast<std::size_t>(offset), error_text(err)});
  // Without JIT (unsupported CPU) the interpreter runs with the same limits.
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  std::shared_ptr<Regex> r(new Regex());
  r->pattern_ = std::string(pattern);
  r->code_ = code;
  r->jit_ = jit;
  return r;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::expected<bool, std::string> Regex::search(std::string_view text) const {
  // The JIT fast path skips the engine's own UTF-8 check, so check here.
  if (!tm_platform::is_valid_utf8(text)) return std::unexpected(std::string("the text is not valid UTF-8"));
  return run(text);
}

std::expected<bool, std::string> Regex::search_valid_utf8(std::string_view text) const { return run(text); }

std::expected<bool, std::string> Regex::run(std::string_view text) const {
  ThreadMatchState& st = thread_state();
  if (!st.data || !st.context) return std::unexpected(std::string("out of memory for match data"));
  // An empty view may carry a null pointer; PCRE2 wants a valid one.
  PCRE2_SPTR subject = text.empty() ? reinterpret_cast<PCRE2_SPTR>("") : reinterpret_cast<PCRE2_SPTR>(text.data());
  const auto* code = static_cast<const pcre2_code*>(code_);
  int rc = jit_ ? pcre2_jit_match(code, subject, text.size(), 0, 0, st.data, st.context)
                : pcre2_match(code, subject, text.size(), 0, PCRE2_NO_UTF_CHECK, st.data, st.context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::unexpected(error_text(rc));
}

}  // namespace tm_transform
