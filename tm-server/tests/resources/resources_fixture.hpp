// The resource routes served in process (no socket) over a private
// in-memory datastore, with the /api catchers in place.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tm_models/json.hpp"
#include "tm_server/endpoints/http.hpp"
#include "tm_server/endpoints/server_state.hpp"

namespace restest {

struct ResourcesFixture : ::testing::Test {
  ResourcesFixture();
  ~ResourcesFixture() override;

  // One request through routing, catchers and response hooks; a body
  // streamed with its length is read into `body`, and a body sent as shared
  // pieces is joined into `body` too (the pieces are kept).
  tm_server::endpoints::Response call(const std::string& method, const std::string& target,
                                      const std::string& body = "",
                                      const std::string& content_type = "application/json");
  // POST /api/0/buckets/<id> with a minimal bucket; asserts 200.
  void make_bucket(const std::string& id, const std::string& type = "test");
  // A heartbeat-style event text.
  static std::string event(const std::string& ts, double duration, const std::string& data = "{}",
                           std::optional<std::int64_t> id = std::nullopt);

  std::shared_ptr<tm_server::endpoints::ServerState> state;
  std::unique_ptr<tm_server::endpoints::HttpServer> server;
};

// The "message" member of an error body ("(no message)" when there is none).
std::string message_of(const tm_server::endpoints::Response& r);
// The body parsed as JSON (fails the test when it is not).
tm_models::Json json_of(const tm_server::endpoints::Response& r);

}  // namespace restest
