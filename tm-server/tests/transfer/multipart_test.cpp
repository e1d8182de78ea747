// The multipart/form-data reader: boundary parameter, delimiters, part
// headers and limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tm_server/endpoints/multipart.hpp"

namespace {

using tm_server::endpoints::FormLimits;
using tm_server::endpoints::multipart_boundary;
using tm_server::endpoints::parse_multipart;

// Media type and parameter name match in any letter case, and other parameters may come first.
// Inside quotes a semicolon is part of the value and a backslash escapes the next character. A
// missing, empty or unclosed boundary, or a type other than form-data, gives nullopt.
TEST(MultipartBoundary, FromContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x-y", "x-y"},
      {"multipart/form-data; boundary=\"q\\\"q\"", "q\"q"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json; boundary=abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  // 70 characters is the longest boundary the MIME standard allows, so 70 passes and 71 does not.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'b')), std::string(70, 'b'));
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
}

TEST(Multipart, ReadsPartsWithNamesFilesAndContent) {
  // As curl -F sends it: a plain field, then a file part whose content holds
  // CRLFs and a dash run that is not the delimiter.
  const std::string body =
      "preamble ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=\"buckets\"; filename=\"export.json\"\r\n"
      "Content-Type: application/json\r\n"
      "\r\n"
      "{\"a\":\r\n--Xy 1}\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  // The body also covers blanks after a delimiter ("--XyZ  "), a header name in lower case, and
  // text before the first and after the closing delimiter, none of which may end up in a part.
  auto parts = parse_multipart(body, "XyZ");
  ASSERT_TRUE(parts) << parts.error().text;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "note");
  // A part without a filename parameter has no filename at all; the size limits tell files from
  // plain fields.
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[0].content, "hello");
  EXPECT_EQ((*parts)[1].name, "buckets");
  EXPECT_EQ((*parts)[1].filename, "export.json");
  EXPECT_EQ((*parts)[1].content_type, "application/json");
  // "\r\n--Xy" shares its first six bytes with the delimiter "\r\n--XyZ". The reader must go on
  // after such a partial match and keep those bytes as content.
  EXPECT_EQ((*parts)[1].content, "{\"a\":\r\n--Xy 1}");
  EXPECT_EQ((*parts)[2].name, "empty");
  // The blank line ends the headers and the next CRLF already belongs to the delimiter, so the
  // content is empty but the part still counts.
  EXPECT_EQ((*parts)[2].content, "");
}

// Each body breaks one rule of the form, and one bad part refuses the whole form rather than being
// skipped. All are read with the boundary "b", so "--bxx" starts like a delimiter but has other
// text after it.
TEST(Multipart, RefusesMalformedForms) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"no delimiter", "just text", 400},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue", 400},
      {"unterminated headers", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n", 400},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--", 400},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--b--", 400},
      {"no name", "--b\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\nv\r\n--b--", 400},
      {"header without colon", "--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--", 400},
      {"garbage after delimiter", "--bxx\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b--", 400},
      {"no headers at all", "--b\r\n\r\nv\r\n--b--", 400},
  };
  for (const auto& c : cases) {
    auto parts = parse_multipart(c.body, "b");
    // Has to be an ASSERT: error() may be read only when the result holds no value.
    ASSERT_FALSE(parts) << c.what;
    EXPECT_EQ(parts.error().status, c.status) << c.what;
    EXPECT_FALSE(parts.error().text.empty()) << c.what;
  }
}

TEST(Multipart, LimitsPerKindOfPart) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n0123456789\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n01234\r\n--b--\r\n";
  // The file part holds 10 bytes and the plain field 5, so these limits are met exactly. They are
  // inclusive: 10 of 10 passes, while 10 against 9 or 5 against 4 gives 413. Each later copy
  // lowers one limit only, which shows that the two kinds are measured separately.
  FormLimits exact;
  exact.file = 10;
  exact.field = 5;
  EXPECT_TRUE(parse_multipart(body, "b", exact));
  FormLimits small_file = exact;
  small_file.file = 9;
  auto f = parse_multipart(body, "b", small_file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().status, 413);
  FormLimits small_field = exact;
  small_field.field = 4;
  auto v = parse_multipart(body, "b", small_field);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().status, 413);
  // The part's header line is longer than 20 bytes. Exceeding this limit gives 400, unlike the 413
  // for oversized content.
  FormLimits short_headers;
  short_headers.header_block = 20;
  auto h = parse_multipart(body, "b", short_headers);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().status, 400);
}

// The content is 8 MiB (8 << 20 = 8,388,608 bytes) with one CRLF that starts no delimiter. No time
// is measured: a search that rescans the content would show only as a very slow test, while the
// size check catches a part cut at that CRLF.
TEST(Multipart, LargeContentIsFoundLinearly) {
  std::string content(8u << 20, 'a');
  content[1000] = '\r';
  content[1001] = '\n';
  std::string body = "--bound\r\nContent-Disposition: form-data; name=\"buckets\"\r\n\r\n" + content + "\r\n--bound--";
  auto parts = parse_multipart(body, "bound");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content.size(), content.size());
}

}  // namespace
