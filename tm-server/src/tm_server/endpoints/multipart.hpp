// A reader of multipart/form-data bodies (the form upload of the import):
// the boundary from Content-Type, each part's headers, its name, file name
// and content. The parts are views into the body the caller keeps alive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tm_server::endpoints {

struct FormPart {
  std::string name;                       // the Content-Disposition "name"
  std::optional<std::string> filename;    // set for a file part
  std::optional<std::string> content_type;
  std::string_view content;               // the part's bytes, a view into the body
};

// Why a form cannot be read: the status to fail the request with (400 for
// a malformed form, 413 for a part over its limit) and a short text.
struct FormError {
  int status = 400;
  std::string text;
};

struct FormLimits {
  std::uint64_t file = UINT64_MAX;    // most bytes of a file part's content
  std::uint64_t field = UINT64_MAX;   // most bytes of a plain field's value
  std::size_t header_block = 8192;    // most bytes of one part's header lines
};

// The boundary parameter of a multipart/form-data Content-Type value
// (quoted or not); nullopt when there is none or it is not 1 to 70 bytes.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a whole body at `boundary`: a preamble before the first delimiter
// and an epilogue after the closing one are ignored; every part needs a
// Content-Disposition of form-data with a name. Linear in the body size.
// Pure function, thread-safe.
std::expected<std::vector<FormPart>, FormError> parse_multipart(std::string_view body, std::string_view boundary,
                                                                const FormLimits& limits = {});

}  // namespace tm_server::endpoints
