/*
 * Runs the API server inside the test process and sends it requests as plain function calls. The
 * constructor creates the state over an in-memory datastore, gives it to the server, then mounts
 * the routes and the error catchers. Tests and server share that state, so a test can change it
 * between requests and look at it afterwards. Each request goes through call(), which gathers the
 * different forms of a reply body into one string to compare.
 */
#include "resources_fixture.hpp"

#include "tm_models/number_text.hpp"
#include "tm_server/endpoints/catchers.hpp"
#include "tm_server/endpoints/routes.hpp"

namespace restest {

using namespace tm_server::endpoints;

ResourcesFixture::ResourcesFixture() {
  state = std::make_shared<ServerState>(tm_datastore::Datastore::open_in_memory(), std::nullopt, "dev-test");
  ServerSettings s;
  s.limits.set("json", 1'000'000);
  server = std::make_unique<HttpServer>(s);
  server->managed().manage(state);
  for (auto& [base, routes] : api_route_table()) EXPECT_TRUE(server->mount(base, std::move(routes)));
  register_api_catchers(*server, "/api");
}

// Closes whichever datastore the state holds at the end, which a test may have replaced.
ResourcesFixture::~ResourcesFixture() { state->datastore.close(); }

Response ResourcesFixture::call(const std::string& method, const std::string& target, const std::string& body,
                                const std::string& content_type) {
  Headers h;
  // Only POST carries a content type and a body; for other methods both arguments are dropped.
  if (method == "POST") h.add("Content-Type", content_type);
  Request req(method, target, 11, h);
  if (method == "POST") req.set_body(body);
  Response r = server->handle(req);
  // A body streamed with its length is read here, as the wire would carry it.
  if (r.stream && r.stream_length) {
    std::string got;
    char block[65536];
    // Reads blocks of up to 64 KiB until a read returns 0 bytes. A read error fails the test and
    // also ends the loop.
    for (;;) {
      auto n = r.stream->read(block);
      EXPECT_TRUE(n) << (n ? "" : n.error());
      if (!n || *n == 0) break;
      got.append(block, *n);
    }
    // The bytes read must match the announced length. The stream is then removed, leaving `body`
    // as the only form.
    EXPECT_EQ(got.size(), *r.stream_length);
    r.stream.reset();
    r.stream_length.reset();
    r.body = std::move(got);
  }
  // A body in shared pieces is also joined into `body`, the bytes the
  // transport would write; the pieces stay for tests that look at them.
  if (!r.pieces.empty()) r.body = r.body_bytes();
  return r;
}

void ResourcesFixture::make_bucket(const std::string& id, const std::string& type) {
  auto r = call("POST", "/api/0/buckets/" + id,
                R"({"id":")" + id + R"(","type":")" + type + R"(","client":"t","hostname":"h"})");
  // ASSERT leaves only this helper, so the calling test goes on after a failure here.
  ASSERT_EQ(r.status, 200) << r.body;
}

// `data` must already be JSON text, as it is inserted without quoting. The id member is written
// only when one is given.
std::string ResourcesFixture::event(const std::string& ts, double duration, const std::string& data,
                                    std::optional<std::int64_t> id) {
  std::string out = "{";
  if (id) out += "\"id\":" + std::to_string(*id) + ",";
  out += R"("timestamp":")" + ts + R"(","duration":)" + tm_models::f64_short(duration) + R"(,"data":)" + data + "}";
  return out;
}

// Gives the same placeholder for a body that is not JSON, not an object, or has no such member.
std::string message_of(const Response& r) {
  auto v = tm_models::parse_json(r.body);
  return v && v->is_object() && v->contains("message") ? (*v)["message"].get<std::string>() : "(no message)";
}

tm_models::Json json_of(const Response& r) {
  auto v = tm_models::parse_json(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : tm_models::Json();
}

}  // namespace restest
