/*
 * Checks, character for character, the texts that HttpError and Error give to users and logs,
 * without any network. The HttpError cases build an error from a kind or a status and compare
 * to_string(), which follows the pattern kind text, optional code part, url, optional server
 * message. status_code_part and http_error_kind_text supply the pieces for the status kind and are
 * also called directly. The last test wraps typed errors in Error and checks that they can still
 * be reached and keep their text. The tests share no state and can run in any order.
 */
#include "tm_client/http_error.hpp"

#include <gtest/gtest.h>

#include "tm_client/error.hpp"

namespace tm_client {
namespace {

TEST(HttpErrorText, KindsAndStatusTexts) {
  const std::string url = "http://127.0.0.1:5600/api/0/buckets/x";
  struct Case { HttpErrorKind kind; const char* text; };
  const Case cases[] = {
      {HttpErrorKind::Builder, "builder error"},
      {HttpErrorKind::Request, "error sending request"},
      {HttpErrorKind::Redirect, "error following redirect"},
      {HttpErrorKind::Body, "request or response body error"},
      {HttpErrorKind::Decode, "error decoding response body"},
      {HttpErrorKind::Upgrade, "error upgrading connection"},
  };
  for (const auto& c : cases) {
    // The url is a suffix added to the kind text; with no url the suffix is left out whole, "for
    // url" included.
    EXPECT_EQ(HttpError(c.kind, url).to_string(), std::string(c.text) + " for url (" + url + ")");
    EXPECT_EQ(HttpError(c.kind, std::nullopt).to_string(), c.text);
  }
  EXPECT_EQ(HttpError::status_error(404, "Not Found", url).to_string(),
            "HTTP status client error (404 Not Found) for url (" + url + ")");
  // An empty reason phrase is filled in from the code, so 401 with "" still reads "401
  // Unauthorized".
  EXPECT_EQ(HttpError::status_error(401, "", url).to_string(),
            "HTTP status client error (401 Unauthorized) for url (" + url + ")");
  EXPECT_EQ(HttpError::status_error(500, "Internal Server Error", url).to_string(),
            "HTTP status server error (500 Internal Server Error) for url (" + url + ")");
  EXPECT_EQ(HttpError::status_error(599, "", url).status(), 599);
}

// A refused request's text ends with the server's own message when its
// reply is a JSON object with one; anything else adds nothing.
TEST(HttpErrorText, TheServersMessageFollowsTheStatus) {
  const std::string url = "http://127.0.0.1:5600/api/0/query";
  const std::string head = "HTTP status client error (400 Bad Request) for url (" + url + ")";
  struct Case {
    std::string body;
    std::string tail;
  };
  const Case cases[] = {
      {R"({"message": "There's no bucket named tm-watcher-afk_box"})", ": There's no bucket named tm-watcher-afk_box"},
      {R"({"message": "two\nlines \u001b[31m"})", ": two\\nlines \\u{1b}[31m"},
      {R"({"message": ""})", ""},
      {R"({"message": 5})", ""},
      {R"({"error": "x"})", ""},
      {"<html><body>400 Bad Request</body></html>", ""},
      {"", ""},
      {R"(["message"])", ""},
      {R"({"message": ")" + std::string(600, 'x') + R"("})", ": " + std::string(500, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    HttpError e = HttpError::status_error(400, "Bad Request", url, c.body);
    EXPECT_EQ(e.to_string(), head + c.tail) << c.body;
    EXPECT_EQ(e.status(), 400);
  }
  // Cut at a character boundary: a two-byte character across byte 500.
  const std::string long_text = std::string(499, 'y') + "\u00e9" + "zz";
  // 499 y's plus the two bytes of the accented letter make 501, so a cut at 500 would split that
  // letter. It is dropped whole, and 499 y's stand before the ellipsis.
  EXPECT_EQ(HttpError::status_error(400, "", url, R"({"message": ")" + long_text + R"("})").to_string(),
            head + ": " + std::string(499, 'y') + "\u2026");
}

// A reason that was passed in wins even when it is unusual ("404 Nope"); the built-in table is
// consulted for an empty one, and a code it lacks gives "<unknown status code>".
TEST(HttpErrorText, CodePart) {
  EXPECT_EQ(status_code_part(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(status_code_part(404, ""), "404 Not Found");
  EXPECT_EQ(status_code_part(404, "Nope"), "404 Nope");
  EXPECT_EQ(status_code_part(599, ""), "599 <unknown status code>");
  EXPECT_EQ(status_code_part(599, "Custom"), "599 Custom");
  EXPECT_EQ(status_code_part(422, ""), "422 Unprocessable Entity");
  EXPECT_EQ(status_code_part(413, ""), "413 Payload Too Large");
  EXPECT_EQ(status_code_part(203, ""), "203 Non Authoritative Information");
  EXPECT_EQ(status_code_part(423, ""), "423 Locked");
  // The wording turns at 500: 499 is still a client error, 503 a server error.
  EXPECT_EQ(http_error_kind_text(HttpErrorKind::Status, 499), "HTTP status client error");
  EXPECT_EQ(http_error_kind_text(HttpErrorKind::Status, 503), "HTTP status server error");
}

TEST(HttpErrorText, DebugForm) {
  const auto s = HttpError::status_error(404, "", "http://h/x").debug_string();
  // The debug form shows the phrase filled in for the empty reason, not the empty string that was
  // passed.
  EXPECT_EQ(s, "tm_client::HttpError { kind: Status(404, Some(\"Not Found\")), url: \"http://h/x\" }");
  // The source's second string is printed as it stands, without quotes. Its last flag, true here,
  // goes with is_connect(), and the false one before it with is_timeout().
  HttpError e(HttpErrorKind::Request, "http://h/x", ErrorSource{"refused", "Curl { code: 7 }", false, true});
  EXPECT_EQ(e.debug_string(), "tm_client::HttpError { kind: Request, url: \"http://h/x\", source: Curl { code: 7 } }");
  EXPECT_TRUE(e.is_connect());
  EXPECT_FALSE(e.is_timeout());
}

TEST(HttpErrorText, BoxedErrorKeepsTheTypedError) {
  auto e = Error::from(HttpError::status_error(503, "", "http://h/"));
  ASSERT_NE(e.http(), nullptr);
  EXPECT_EQ(e.http()->status(), 503);
  EXPECT_EQ(e.to_string(), "HTTP status server error (503 Service Unavailable) for url (http://h/)");
  auto m = Error::message("empty host", "EmptyHost");
  EXPECT_EQ(m.to_string(), "empty host");
  EXPECT_EQ(m.debug_string(), "EmptyHost");
  // Without a second argument the debug text is the message itself, quoted and with its inner
  // quotes escaped.
  EXPECT_EQ(Error::message("a\"b").debug_string(), "\"a\\\"b\"");
  auto l = Error::from(SingleInstanceError::already_running());
  ASSERT_NE(l.lock(), nullptr);
  EXPECT_EQ(l.to_string(), "Another instance is already running");
  EXPECT_EQ(l.debug_string(), "AlreadyRunning");
}

}  // namespace
}  // namespace tm_client
