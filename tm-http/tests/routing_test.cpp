// Routing, hooks, catchers and managed state, driven without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_catchers.hpp"
#include "tm_platform/log.hpp"
#include "tm_http/error_page.hpp"
#include "tm_http/headers.hpp"
#include "tm_http/hook.hpp"
#include "tm_http/http_server.hpp"
#include "tm_http/http_status.hpp"
#include "tm_http/limits.hpp"
#include "tm_http/managed_state.hpp"
#include "tm_http/request.hpp"
#include "tm_http/response.hpp"
#include "tm_http/route.hpp"

namespace {

using namespace tm_http;
using tm_http::default_rank;

// The body is the part the tests look at: a route answers with a known word, so the reply shows
// which handler ran.
Response text(std::string body) { return Response::sized(200, "text/plain", std::move(body)); }

// Builds a GET route that answers with its own name. The rank is assigned even when none is given,
// so an absent argument leaves the field empty, and the order then comes from the shape of the
// pattern.
Route get(std::string path, std::string name, std::optional<std::int64_t> rank = std::nullopt) {
  Route r("GET", std::move(path), [name](Request&) { return Outcome::success(text(name)); });
  r.rank = rank;
  return std::move(r).named(name);
}

Request make(std::string method, std::string target, Headers h = {}) {
  return Request(std::move(method), std::move(target), 11, std::move(h));
}

// Goes straight to handle(), which runs hooks, routing and catchers in the calling thread. It does
// not ignite the server, so a test whose hooks mount routes in on_ignite must call ignite() itself
// first.
Response run(const HttpServer& s, std::string method, std::string target, Headers h = {}) {
  auto req = make(std::move(method), std::move(target), std::move(h));
  return s.handle(req);
}

// The path picks a band of four ranks and the query a place within it. A fully static path starts
// at -12, a partly static one at -8, a wholly dynamic one at -4; a static query adds 0, a mixed
// one 1, a dynamic one 2 and no query 3. So "/a/<b>?<c>&x=1" is -8 + 1 = -7, and no query can lift
// a path into another band.
TEST(DefaultRank, PathShapeWeighsMoreThanQueryShape) {
  struct Case {
    const char* pattern;
    std::int64_t rank;
  } cases[] = {
      {"/a/b?x=1", -12},       {"/a/b?x=1&<y>", -11}, {"/a/b?<y>", -10},       {"/a/b", -9},
      {"/", -9},               {"/a/<b>?x=1", -8},    {"/a/<b>?<c>&x=1", -7},  {"/a/<b>/c?<s>&<e>", -6},
      {"/a/<b>", -5},          {"/<a>?x=1", -4},      {"/<a>/<b>?<c>&d", -3},  {"/<a>?<b..>", -2},
      {"/<a>/<rest..>", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(default_rank(c.pattern), c.rank) << c.pattern;
}

TEST(Routing, LowerRankFirstSoCountBeatsTheRankOneEventRoute) {
  // Both patterns fit ".../events/count", since <event_id> would take "count" as its value. The
  // count route has no rank of its own and gets -6 for a partly static path with a dynamic query.
  // That is below the explicit 1, so it is tried first whatever the order in the mount list.
  HttpServer s(ServerSettings{});
  ASSERT_TRUE(s.mount("/api/0/buckets", {get("/<bucket_id>/events/<event_id>?<_unused..>", "single", 1),
                                         get("/<bucket_id>/events/count?<start>&<end>", "count")}));
  // Dynamic query parameters do not decide the match: the count route is reached with neither
  // start nor end, and with start alone.
  EXPECT_EQ(run(s, "GET", "/api/0/buckets/b/events/count").body, "count");
  EXPECT_EQ(run(s, "GET", "/api/0/buckets/b/events/count?start=x").body, "count");
  EXPECT_EQ(run(s, "GET", "/api/0/buckets/b/events/7").body, "single");
}

TEST(Routing, ParamsAreDecodedSegmentsAndARootRouteAnswersBothSlashForms) {
  HttpServer s(ServerSettings{});
  ASSERT_TRUE(s.mount("/api/0/buckets",
                      {Route{"GET", "/<bucket_id>",
                             [](Request& r) { return Outcome::success(text("id=" + std::string(*r.param("bucket_id")))); }},
                       get("/", "list")}));
  ASSERT_TRUE(s.mount("/", {Route{"GET", "/css/<file..>", [](Request& r) {
                                    std::string out;
                                    // Brackets keep the segment boundaries visible: a joined path
                                    // could not tell the two segments "a" and "b.css" from one
                                    // holding a slash.
                                    for (auto& seg : *r.param_segments("file")) out += "[" + seg + "]";
                                    return Outcome::success(text(out));
                                  }}}));
  // The path is split at slashes before it is decoded, so "a%2Fb" stays one segment and becomes
  // "a/b". Empty segments are skipped, and "+" stays a plus in a path. A trailing parameter may
  // match no segment at all: "/css" gives an empty list, not a missing one, and the body is empty.
  // Its segments may also hold bytes that are not UTF-8.
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/api/0/buckets", "list"},
      {"/api/0/buckets/", "list"},
      {"/api/0/buckets/a%2Fb", "id=a/b"},
      {"/api/0/buckets/a+b%20c?x=1", "id=a+b c"},
      {"/api//0/buckets//x/", "id=x"},
      {"/css/a/b.css", "[a][b.css]"},
      {"/css", ""},
      {"/css/%FF", "[\xff]"},
  };
  for (const auto& c : cases) {
    auto r = run(s, "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A single parameter is text: bytes that are not UTF-8 make the route give way.
  auto bad = run(s, "GET", "/api/0/buckets/a%FFb");
  // No other route fits this path, so the status the route gave way with becomes the reply's.
  EXPECT_EQ(bad.status, 422);
}

TEST(Routing, PayloadRoutesMatchOnlyTheirExactMediaType) {
  HttpServer s(ServerSettings{});
  fwtest::register_test_catchers(s, "/api");
  // Both routes share the method and path, which leaves the media type as the one thing that can
  // tell them apart.
  auto post = [](std::string format, std::string name) {
    return Route("POST", "/", [name](Request&) { return Outcome::success(text(name)); }).accepting(format).named(name);
  };
  ASSERT_TRUE(s.mount("/api/0/import", {post("application/json", "json"), post("multipart/form-data", "form")}));
  // Case and anything after ";" are ignored, but the type itself must be equal:
  // "application/jsonx" does not pass as a longer "application/json". A wrong or absent type
  // counts as no matching route, hence 404 and not 415.
  struct Case {
    const char* content_type;  // nullptr: none
    int status;
    const char* body;
  } cases[] = {
      {"application/json", 200, "json"},
      {"Application/JSON; charset=utf-8", 200, "json"},
      {"multipart/form-data; boundary=xyz", 200, "form"},
      {"text/plain", 404, "{\"message\":\"Not Found\"}"},
      {"application/jsonx", 404, "{\"message\":\"Not Found\"}"},
      {nullptr, 404, "{\"message\":\"Not Found\"}"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.content_type) h.add("Content-Type", c.content_type);
    auto r = run(s, "POST", "/api/0/import/", h);
    EXPECT_EQ(r.status, c.status) << (c.content_type ? c.content_type : "(none)");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Routing, ForwardsTryTheNextRouteAndTheLastForwardDecides) {
  HttpServer s(ServerSettings{});
  fwtest::register_test_catchers(s, "/api");
  // Counts runs of the second handler, to show that a success in the first ends the search.
  int tried_second = 0;
  ASSERT_TRUE(s.mount("/api", {Route{"GET", "/x/<n>", [](Request& r) {
                                        if (*r.param("n") == "1") return Outcome::success(text("first"));
                                        return Outcome::forward(422);
                                      }}.ranked(-20),
                               Route{"GET", "/x/<n>", [&](Request& r) {
                                        // The two routes have the same pattern, so their explicit
                                        // ranks, -20 and -19, set the order in which they are
                                        // tried.
                                        ++tried_second;
                                        if (*r.param("n") == "2") return Outcome::success(text("second"));
                                        return Outcome::forward(400);
                                      }}.ranked(-19),
                               Route{"GET", "/y", [](Request&) { return Outcome::forward(422); }}}));
  ASSERT_TRUE(s.mount("/", {Route{"GET", "/z", [](Request&) { return Outcome::forward(422); }}}));
  EXPECT_EQ(run(s, "GET", "/api/x/1").body, "first");
  // Has to be checked here, because the requests for 2 and 3 below do reach the second handler.
  EXPECT_EQ(tried_second, 0);
  EXPECT_EQ(run(s, "GET", "/api/x/2").body, "second");
  // The first route forwards with 422 and the second with 400. No route is left, so the last
  // status, 400, goes to the catcher.
  auto both = run(s, "GET", "/api/x/3");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, "{\"message\":\"Bad Request\"}");
  auto one = run(s, "GET", "/api/y");
  EXPECT_EQ(one.status, 422);
  EXPECT_EQ(one.body, "{\"message\":\"Unprocessable Entity\"}");
  // The same forward as /api/y, but outside the base of the JSON catchers, so the built-in HTML
  // page answers.
  auto outside = run(s, "GET", "/z");
  EXPECT_EQ(outside.status, 422);
  EXPECT_NE(outside.body.find("<title>422 Unprocessable Entity</title>"), std::string::npos);
  EXPECT_EQ(*outside.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Routing, CatchersServeTheirBaseAndBelowWithTheLongestBaseWinning) {
  HttpServer s(ServerSettings{});
  fwtest::register_test_catchers(s, "/api");
  // This base lies below "/api", so both catchers cover "/api/0/special/x"; the longer one must
  // win although it was registered second.
  s.register_catcher("/api/0/special", 404, [](int st, Request&) { return Response::sized(st, "text/plain", "special"); });
  // A base is compared by whole decoded segments: "/%61pi" counts as "/api", while "/apix" does
  // not, though it begins with the same letters. A null body stands for the built-in HTML page.
  struct Case {
    const char* target;
    bool json;
    const char* body;
  } cases[] = {
      {"/api", true, "{\"message\":\"Not Found\"}"},
      {"/api/0/nope", true, "{\"message\":\"Not Found\"}"},
      {"/%61pi/0/nope", true, "{\"message\":\"Not Found\"}"},
      {"/api/0/special/x", false, "special"},
      {"/apix", false, nullptr},
      {"/nope", false, nullptr},
      {"/", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = run(s, "GET", c.target);
    EXPECT_EQ(r.status, 404) << c.target;
    if (c.json) {
      EXPECT_EQ(*r.headers.get("Content-Type"), "application/json") << c.target;
    }
    if (c.body)
      EXPECT_EQ(r.body, c.body) << c.target;
    else
      EXPECT_NE(r.body.find("<h1>404: Not Found</h1>"), std::string::npos) << c.target;
  }
  // Statuses without an /api catcher get the page under /api too.
  ASSERT_TRUE(s.mount("/api", {Route{"GET", "/odd", [](Request&) {
                                   // 42 is not a valid HTTP status. The reply is replaced by a 500
                                   // and its own body is lost.
                                   return Outcome::success(Response::sized(42, "text/plain", "odd"));
                                 }},
                               Route{"GET", "/boom", [](Request&) { return Outcome::error(500); }},
                               Route{"GET", "/throws", [](Request&) -> Outcome { throw std::runtime_error("x"); }}}));
  // Three ways to the same page: an error returned, an exception thrown by the handler, and a
  // reply with an impossible status.
  for (auto target : {"/api/boom", "/api/throws", "/api/odd"}) {
    auto r = run(s, "GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_NE(r.body.find("500: Internal Server Error"), std::string::npos) << target;
  }
}

// handle() leaves the GET route's body in its response to HEAD, which lets the body show which
// route was picked. A path known only under another method gives 404, not 405.
TEST(Routing, HeadFallsBackToGetUnlessAHeadRouteExists) {
  HttpServer s(ServerSettings{});
  ASSERT_TRUE(s.mount("/", {get("/a", "get-a"), get("/b", "get-b"),
                            Route{"HEAD", "/b", [](Request&) { return Outcome::success(text("head-b")); }}}));
  EXPECT_EQ(run(s, "HEAD", "/a").body, "get-a");
  EXPECT_EQ(run(s, "HEAD", "/b").body, "head-b");
  EXPECT_EQ(run(s, "POST", "/a").status, 404);
}

// A hook that turns requests away: when the trigger header is present, whatever its value, the
// request is sent to a blocking route which the hook mounted itself.
class Rewriter : public Hook {
 public:
  Rewriter(std::string name, std::string trigger, std::string to) : name_(name), trigger_(trigger), to_(to) {}
  std::string_view name() const override { return name_; }
  void on_ignite(HttpServer& server) override {
    // The last three characters of the target are the status to answer with: "/block_a/403" gives
    // 403. A target that is shorter or does not end in digits makes this line throw.
    int status = std::stoi(to_.substr(to_.size() - 3));
    (void)server.mount(to_, {Route{"GET", "/", [status](Request&) {
                                    return Outcome::success(Response::sized(status, "application/json", "blocked"));
                                  }}.ranked(1)});
  }
  // The method is changed along with the target, because the blocking route answers GET and the
  // request may be a POST. The headers survive a rewrite, so a later hook can still find its own
  // trigger.
  void on_request(Request& req) override {
    if (req.header(trigger_)) req.rewrite("GET", to_);
  }
  // Adds instead of setting, so each hook leaves an entry of its own. The target recorded is the
  // one in force after all rewrites.
  void on_response(const Request& req, Response& resp) override { resp.headers.add("X-Seen", name_ + ":" + req.target()); }

 private:
  std::string name_, trigger_, to_;
};

TEST(Hooks, TheLastRewriteWinsAndResponseHooksRunInAttachOrder) {
  HttpServer s(ServerSettings{});
  s.attach(std::make_shared<Rewriter>("one", "X-A", "/block_a/403"));
  s.attach(std::make_shared<Rewriter>("two", "X-B", "/block_b/401"));
  ASSERT_TRUE(s.mount("/api", {Route{"POST", "/w", [](Request&) { return Outcome::success(text("written")); }}}));
  // Runs on_ignite of both hooks, which mounts the blocking routes; without it a rewritten request
  // would find none.
  ASSERT_TRUE(s.ignite());
  // With both headers, the first hook rewrites to "/block_a/403" and the second then to
  // "/block_b/401". Routing starts after that, so the answer is 401 and both entries name the
  // second target.
  struct Case {
    std::vector<const char*> headers;
    int status;
    const char* seen;
  } cases[] = {
      {{}, 200, "one:/api/w,two:/api/w"},
      {{"X-A"}, 403, "one:/block_a/403,two:/block_a/403"},
      {{"X-B"}, 401, "one:/block_b/401,two:/block_b/401"},
      {{"X-A", "X-B"}, 401, "one:/block_b/401,two:/block_b/401"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (auto name : c.headers) h.add(name, "1");
    auto r = run(s, "POST", "/api/w", h);
    EXPECT_EQ(r.status, c.status);
    auto seen = r.headers.get_all("X-Seen");
    std::string joined;
    for (auto v : seen) joined += (joined.empty() ? "" : ",") + std::string(v);
    EXPECT_EQ(joined, c.seen);
    // Security headers come first, on every reply.
    ASSERT_GE(r.headers.size(), 3u);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r.headers.get("Permissions-Policy"), "interest-cohort=()");
  }
  s.stop();
  s.run();  // stops at once: a stop before run is kept
}

TEST(Hooks, SecurityHeadersAreOnErrorsAndKeepAHandlersOwnValue) {
  HttpServer s(ServerSettings{});
  ASSERT_TRUE(s.mount("/", {Route{"GET", "/frame", [](Request&) {
                                  auto r = text("x");
                                  r.headers.set("X-Frame-Options", "DENY");
                                  return Outcome::success(std::move(r));
                                }}}));
  auto own = run(s, "GET", "/frame");
  // Compares the full list of values, so a default added beside the handler's DENY would fail as
  // well.
  EXPECT_EQ(own.headers.get_all("X-Frame-Options"), std::vector<std::string_view>{"DENY"});
  // One path that no route resembles and one with a segment too many for "/frame": replies made
  // without a handler carry the headers too.
  for (auto target : {"/missing", "/frame/x"}) {
    auto r = run(s, "GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Permissions-Policy"), "interest-cohort=()");
  }
}

struct Config {
  std::string name;
};

TEST(ManagedState, LookedUpByTypeAndAMissingValueIsA500) {
  HttpServer s(ServerSettings{});
  EXPECT_TRUE(s.managed().manage(std::make_shared<Config>(Config{"first"})));
  // One value is kept per type. The second is refused and does not replace the first, as the body
  // "first" below confirms.
  EXPECT_FALSE(s.managed().manage(std::make_shared<Config>(Config{"second"})));
  ASSERT_TRUE(s.mount("/", {Route{"GET", "/c", [](Request& r) {
                                  auto* c = r.state<Config>();
                                  return c ? Outcome::success(text(c->name)) : Outcome::error(500);
                                }},
                            Route{"GET", "/i", [](Request& r) {
                                    return r.state<int>() ? Outcome::success(text("int")) : Outcome::error(500);
                                  }}}));
  tm_platform::log::ScopedCapture capture;
  EXPECT_EQ(run(s, "GET", "/c").body, "first");
  // Checked before "/i" is requested, so that the one line counted at the end can come only from
  // the lookup of int.
  EXPECT_EQ(capture.sink().count("unmanaged state"), 0u);
  EXPECT_EQ(run(s, "GET", "/i").status, 500);
  EXPECT_EQ(capture.sink().count("Attempted to retrieve unmanaged state", "tm_server::endpoints::framework"), 1u);
}

TEST(FrameworkLog, LinesAreHeldToTheSettingsLevel) {
  using tm_platform::log::Level;
  // The unmatched request logs a warning and the matched one a line of lower severity, so Warn
  // lets through the first alone, Trace both and Off neither.
  struct Case {
    Level level;
    std::size_t warnings, debug;
  } cases[] = {{Level::Off, 0, 0}, {Level::Warn, 1, 0}, {Level::Trace, 1, 1}};
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.log_level = c.level;
    HttpServer s(settings);
    ASSERT_TRUE(s.mount("/", {get("/a", "a")}));
    // Created anew in each round, so lines from the level before are not counted again.
    tm_platform::log::ScopedCapture capture;
    run(s, "GET", "/nope?x");
    run(s, "GET", "/a");
    EXPECT_EQ(capture.sink().count("No matching routes for GET /nope?x.", "tm_server::endpoints::framework"), c.warnings);
    EXPECT_EQ(capture.sink().count("Matched: GET /a", "tm_server::endpoints::framework"), c.debug);
  }
}

TEST(Mount, MalformedPatternsAreRefused) {
  HttpServer s(ServerSettings{});
  // In turn: a trailing parameter that is not last, an opening bracket inside a segment, no
  // leading slash, and a closing bracket with no opening one.
  for (auto path : {"/<rest..>/x", "/a<b", "nope", "/x>"})
    EXPECT_FALSE(s.mount("/", {get(path, "x")})) << path;
  // The base is held to the leading slash as well, even when the route's own path is well formed.
  EXPECT_FALSE(s.mount("api", {get("/", "x")}));
}

TEST(RequestModel, HeadersAreACaseInsensitiveMultimapWithRawValues) {
  Headers h;
  h.add("Origin", " a ");
  h.add("origin", "b");
  h.add("X", "1");
  auto req = make("GET", "/p%20q/r?x=1&y=a+b&x=2&e", h);
  // Of several values under one name, header() gives the first, with the spaces around it kept;
  // get_all() gives them all in the order they were added.
  EXPECT_EQ(req.header("ORIGIN"), " a ");
  EXPECT_EQ(req.headers().get_all("origin"), (std::vector<std::string_view>{" a ", "b"}));
  EXPECT_EQ(req.segments(), (std::vector<std::string>{"p q", "r"}));
  EXPECT_EQ(req.path(), "/p%20q/r");
  EXPECT_EQ(req.raw_query(), "x=1&y=a+b&x=2&e");
  // Of the two values of x the first counts. In a query "+" means a space, unlike in a path. A
  // name without "=" is present with an empty value, and names are case-sensitive, so "X" is
  // absent.
  EXPECT_EQ(req.query("x"), "1");
  EXPECT_EQ(req.query("y"), "a b");
  EXPECT_EQ(req.query("e"), "");
  EXPECT_EQ(req.query("X"), std::nullopt);
  Request raw("GET", "/?v=%FF&w=%C3%A9", 11, {});
  // A value that is not UTF-8 once decoded reads as absent, while %C3%A9 is a valid two-byte
  // sequence and comes through.
  EXPECT_EQ(raw.query("v"), std::nullopt);
  EXPECT_EQ(raw.query("w"), "\xc3\xa9");
  // A rewrite replaces all that was parsed from the old target. The new one has no "?", so the raw
  // query becomes absent, not empty, and none of the old parameters remain.
  req.rewrite("GET", "/block");
  EXPECT_EQ(req.segments(), std::vector<std::string>{"block"});
  EXPECT_EQ(req.raw_query(), std::nullopt);
  EXPECT_EQ(req.target(), "/block");
}

}  // namespace
