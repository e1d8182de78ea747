// The JSON error reply, the catchers and the JSON body guard.
#include <gtest/gtest.h>

#include <regex>

#include "tm_models/bucket.hpp"
#include "tm_models/event.hpp"
#include "tm_server/endpoints/catchers.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/api_json.hpp"

namespace {

using namespace tm_server::endpoints;
using tm_models::Event;

TEST(HttpErrorJson, CompactBodyWithStandardEscapes) {
  struct Case {
    std::uint16_t status;
    std::string message;
    std::string body;
  } cases[] = {
      {404, "Not Found", R"({"message":"Not Found"})"},
      {400, "say \"hi\" \\ now", R"({"message":"say \"hi\" \\ now"})"},
      {500, "tab\tnl\ncr\rbell\x07", R"({"message":"tab\tnl\ncr\rbell\u0007"})"},
      {304, "Bucket 'b' already exists", R"({"message":"Bucket 'b' already exists"})"},
      {422, "caf\xc3\xa9", "{\"message\":\"caf\xc3\xa9\"}"},
  };
  for (auto& c : cases) {
    auto r = HttpErrorJson{c.status, c.message}.into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Comparing the whole list also proves that the header is set once and not added twice.
    EXPECT_EQ(r.headers.get_all("Content-Type"), std::vector<std::string_view>{"application/json"});
    EXPECT_FALSE(r.stream);
  }
}

// Bucket names and keys go into the message unescaped, as the quote in b'1 shows; escaping is left
// to the JSON step. The Mpsc kind has a fixed text, whereas the invalid event and the other 500
// cases pass their own text through.
TEST(HttpErrorJson, DatastoreErrorsMapToFixedStatusesAndMessages) {
  using tm_datastore::DatastoreError;
  struct Case {
    DatastoreError error;
    std::uint16_t status;
    std::string message;
  } cases[] = {
      {DatastoreError::no_such_bucket("b'1"), 404, "The requested bucket 'b'1' does not exist"},
      {DatastoreError::bucket_already_exists("w"), 304, "Bucket 'w' already exists"},
      {DatastoreError::no_such_key("settings.x"), 404, "The requested key(s) 'settings.x' do not exist"},
      {DatastoreError::no_such_event("bk", -42), 404, "The requested event '-42' does not exist in bucket 'bk'"},
      {DatastoreError::invalid_event("bad event"), 400, "bad event"},
      {DatastoreError{DatastoreError::Kind::MpscError, "", 0}, 500, "Unexpected Mpsc error!"},
      {DatastoreError::internal("disk"), 500, "disk"},
      {DatastoreError::corrupt_event("row 3"), 500, "row 3"},
      {DatastoreError::uninitialized("not yet"), 500, "not yet"},
      {DatastoreError::old_db_version("v1"), 500, "v1"},
  };
  for (auto& c : cases) {
    auto e = HttpErrorJson::from_datastore_error(c.error);
    EXPECT_EQ(e.status, c.status) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(CatcherReply, ReasonPhraseAloneOrWithTheStoredTextWhichIsTakenOnce) {
  Request req("POST", "/api/x", 11, {});
  EXPECT_EQ(catcher_reply(400, req).message, "Bad Request");
  // A second put replaces the first, so the reply carries only the latest text. Building the 422
  // reply empties the slot, which is why the same call afterwards gives the bare reason phrase.
  req.local<JsonErrorSlot>().put("first");
  req.local<JsonErrorSlot>().put("parse error: x");
  auto with = catcher_reply(422, req);
  EXPECT_EQ(with.status, 422);
  EXPECT_EQ(with.message, "Unprocessable Entity: parse error: x");
  EXPECT_EQ(catcher_reply(422, req).message, "Unprocessable Entity");
  EXPECT_EQ(catcher_reply(404, req).message, "Not Found");
}

// A server with the /api catchers and one JSON route per target.
struct GuardFixture : ::testing::Test {
  // Mounts the same event route inside and outside /api, so that a test can compare the two error
  // forms for one failure.
  GuardFixture() : server(settings()) {
    register_api_catchers(server, "/api");
    auto json_route = [this](std::string path, auto parse) {
      return Route{"POST", path,
                   [this, parse](Request& r) {
                     // The target type is taken from what the parser returns. The call inside
                     // decltype is never run, so the empty text is not parsed.
                     auto v = api_json<typename decltype(parse(std::string_view()))::value_type>(r, parse);
                     ++handled;
                     // The handler returns only a status. The detailed text waits in the request's
                     // slot until a catcher builds the reply.
                     if (!v) return Outcome::error(v.error());
                     return Outcome::success(Response::sized(200, "text/plain", "ok"));
                   }}
          .accepting("application/json")
          .reading("json");
    };
    EXPECT_TRUE(server.mount("/api", {json_route("/event", [](std::string_view t) { return Event::deserialize(t); }),
                                      json_route("/bucket", [](std::string_view t) { return tm_models::Bucket::deserialize(t); })}));
    // The value route is mounted at the root but its path begins with /api, and its failures still
    // get JSON replies: the catcher is chosen by request path, not by mount point.
    EXPECT_TRUE(server.mount("/", {json_route("/event", [](std::string_view t) { return Event::deserialize(t); }),
                                   Route{"POST", "/api/value", [](Request& r) {
                                           auto v = api_json_value(r);
                                           if (!v) return Outcome::error(v.error());
                                           return Outcome::success(Response::sized(200, "text/plain", "value"));
                                         }}.reading("json")}));
  }
  static ServerSettings settings() {
    ServerSettings s;
    // A small limit of 64 bytes lets a short literal overflow it. Valid bodies must fit too: the
    // longest one used here is 59 bytes.
    s.limits.set("json", 64);
    return s;
  }
  // Handles the request in process, without a socket. The content type is needed because the
  // routes built by json_route accept only application/json.
  Response post(std::string target, std::string body) {
    Headers h;
    h.add("Content-Type", "application/json");
    Request req("POST", std::move(target), 11, h);
    req.set_body(std::move(body));
    return server.handle(req);
  }
  HttpServer server;
  int handled = 0;
};

// Gives a placeholder when the body is not a JSON object with a message, so an HTML page shows up
// as a failed comparison instead of an exception.
std::string message_of(const Response& r) {
  auto v = tm_models::parse_json(r.body);
  return v && v->is_object() && v->contains("message") ? (*v)["message"].get<std::string>() : "(no message)";
}

// Text that is not one complete JSON value gives 400, including an empty body and a stray x after
// a valid object. Well-formed JSON that does not fit the type gives 422.
TEST_F(GuardFixture, SyntaxErrorsAre400AndShapeErrors422WithTheReadersText) {
  struct Case {
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"/api/event", "", 400},
      {"/api/event", "{\"timestamp\": ", 400},
      {"/api/event", "{\"timestamp\"  x}", 400},
      {"/api/event", "{\"timestamp\":\"2024-01-01T00:00:00Z\",\"data\":{}} x", 400},
      {"/api/event", "{}", 422},
      {"/api/event", "[1]", 422},
      {"/api/event", "{\"timestamp\":\"2024-01-01T00:00:00Z\",\"duration\":\"x\"}", 422},
      {"/api/bucket", "[]", 422},
  };
  // Both kinds of error must end with a position, so a client can find the fault in its body.
  std::regex position(".* at line [0-9]+ column [0-9]+$");
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(*r.headers.get("Content-Type"), "application/json");
    // The expected text comes from running the same reader on the same body, so this checks that
    // the guard passes it on unchanged. Reading the error is valid only because each case fails to
    // parse.
    auto reader = c.target == "/api/event" ? Event::deserialize(c.body).error().to_string()
                                           : tm_models::Bucket::deserialize(c.body).error().to_string();
    std::string reason = c.status == 400 ? "Bad Request" : "Unprocessable Entity";
    EXPECT_EQ(message_of(r), reason + ": parse error: " + reader) << c.body;
    EXPECT_TRUE(std::regex_match(message_of(r), position)) << message_of(r);
  }
}

TEST_F(GuardFixture, AWellFormedBodyReachesTheHandler) {
  auto r = post("/api/event", R"({"timestamp":"2024-01-01T00:00:00Z","duration":1,"data":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(post("/api/value", "[1,{\"a\":null}]").body, "value");
  // The value route checks syntax alone: any complete JSON passes, a truncated array does not.
  EXPECT_EQ(post("/api/value", "[1,").status, 400);
}

TEST_F(GuardFixture, ReadFailuresGiveIoErrorTextsAndOverLongBodies413InThePageForm) {
  // 72 bytes against a limit of 64. Although the path is under /api, this status gets the HTML
  // page.
  auto too_long = post("/api/value", "[" + std::string(70, ' ') + "]");
  EXPECT_EQ(too_long.status, 413);
  EXPECT_EQ(*too_long.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(too_long.body.find("413: Payload Too Large"), std::string::npos);

  // The byte 0xff never occurs in valid UTF-8. It is reported as a read failure, before any JSON
  // parsing, so the text says i/o error and has no line or column.
  auto bad_utf8 = post("/api/value", "\"\xff\"");
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_EQ(message_of(bad_utf8), "Bad Request: i/o error: stream did not contain valid UTF-8");

  Headers h;
  h.add("Content-Type", "application/json");
  Request failed("POST", "/api/value", 11, h);
  // Stands in for a connection that breaks while the body is being read; the given reason ends up
  // in the message.
  failed.set_body_failed("connection reset");
  auto r = server.handle(failed);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message_of(r), "Bad Request: i/o error: connection reset");

  // The text is stored even for 413 but no catcher takes it: it dies with the request.
  Request cut("POST", "/api/value", 11, h);
  cut.set_body_too_large();
  EXPECT_EQ(server.handle(cut).status, 413);
  // The slot can still be read here because the request outlives the call to handle.
  EXPECT_EQ(cut.local<JsonErrorSlot>().take(), "i/o error: data limit exceeded");
}

TEST_F(GuardFixture, OutsideApiTheSameFailuresGetThePage) {
  // The body {} fails with 422 as it does under /api, but this path has no JSON catcher, so the
  // reply is the HTML page.
  auto r = post("/event", "{}");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("<h1>422: Unprocessable Entity</h1>"), std::string::npos);
}

}  // namespace
