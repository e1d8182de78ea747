// The HTTP framework's names as the server's endpoints use them: each one
// brought into tm_server::endpoints explicitly, so that a reader sees which
// parts of tm_http the endpoints build on.
#pragma once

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
#include "tm_http/static_files.hpp"
#include "tm_http/uri.hpp"

namespace tm_server::endpoints {

using tm_http::BodyError;
using tm_http::BodyStream;
using tm_http::Catcher;
using tm_http::ContentTypeFn;
using tm_http::decode_form;
using tm_http::default_error_page;
using tm_http::Handler;
using tm_http::Headers;
using tm_http::Hook;
using tm_http::HttpServer;
using tm_http::Limits;
using tm_http::ManagedState;
using tm_http::MountedRoute;
using tm_http::Outcome;
using tm_http::percent_decode;
using tm_http::reason_phrase;
using tm_http::Reply;
using tm_http::Request;
using tm_http::Response;
using tm_http::Route;
using tm_http::ServerSettings;
using tm_http::split_path_segments;
using tm_http::split_target;
using tm_http::static_file_route;

}  // namespace tm_server::endpoints
