/*
 * Builds a small folder tree on disk, mounts it on a server and sends requests straight to
 * handle(), so no socket is involved. A ranked catch-all at the same mount answers whatever the
 * file route passes on, which makes the body the sign of who replied. The last test calls the path
 * builder alone, without server or files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tm_http/http_server.hpp"
#include "tm_http/static_files.hpp"

namespace {

using namespace tm_http;
namespace fs = std::filesystem;

struct StaticFixture : ::testing::Test {
  StaticFixture() : server(ServerSettings{}) {
    root = fs::temp_directory_path() / ("tm-static-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers under the same name must go first: create_symlink below throws when the link
    // already exists.
    fs::remove_all(root);
    fs::create_directories(root / "site" / "sub");
    fs::create_directories(root / "outside");
    write("site/a.txt", "A");
    write("site/index.html", "top index");
    write("site/sub/index.html", "sub index");
    write("site/.hidden", "secret");
    write("outside/x.txt", "outside");
    fs::create_symlink(root / "outside" / "x.txt", root / "site" / "link.txt");
    // Sees the file finally chosen, not the request path: /pages/site has no extension, yet its
    // index comes back as text/html.
    auto type = [](std::string_view p) -> std::string_view { return p.ends_with(".html") ? "text/html" : "text/plain"; };
    EXPECT_TRUE(server.mount("/pages/site", {static_file_route((root / "site").string(), type)}));
    // Also answers 200, so a status check alone could not tell a served file from a forwarded
    // request.
    EXPECT_TRUE(server.mount("/pages/site", {Route("GET", "/<path..>", [](Request&) {
                                                 return Outcome::success(Response::sized(200, "text/plain", "fallback"));
                                               }).ranked(20)}));
  }
  ~StaticFixture() override { fs::remove_all(root); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // request reads it. It creates no folders; the parent must exist.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root / rel) << text; }
  Response get(std::string target) {
    Request req("GET", std::move(target), 11, {});
    return server.handle(req);
  }
  fs::path root;
  HttpServer server;
};

// An encoded slash does not split a segment: a.txt%2F..%2F..%2Foutside stays one segment, which is
// refused for the slash it holds once decoded, and the fallback answers.
TEST_F(StaticFixture, ServesFilesAndFolderIndexesAndForwardsTheRest) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/pages/site/a.txt", "A", "text/plain"},
      {"/pages/site", "top index", "text/html"},
      {"/pages/site/", "top index", "text/html"},
      {"/pages/site/sub", "sub index", "text/html"},
      {"/pages/site/sub/", "sub index", "text/html"},
      {"/pages/site/sub/../a.txt", "A", "text/plain"},
      {"/pages/site/../../a.txt", "A", "text/plain"},
      {"/pages/site/.hidden", "fallback", "text/plain"},
      {"/pages/site/%2Ehidden", "fallback", "text/plain"},
      {"/pages/site/link.txt", "fallback", "text/plain"},
      {"/pages/site/missing", "fallback", "text/plain"},
      {"/pages/site/a.txt%2F..%2F..%2Foutside", "fallback", "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.target;
  }
}

TEST(StaticRelativePath, RefusedSegments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(static_relative_path(V{"a", "b.css"}), "a/b.css");
  // A ".." drops the segment before it and does nothing when none is left: the first has no
  // effect, the second removes "a", leaving "b".
  EXPECT_EQ(static_relative_path(V{"..", "a", "..", "b"}), "b");
  // No segments give an empty path, not nullopt: the mount root is a valid target.
  EXPECT_EQ(static_relative_path(V{}), "");
  for (auto bad : {".x", "*x", "x:", "x<", "x>", "a\\b", "a/b"}) EXPECT_EQ(static_relative_path(V{bad}), std::nullopt) << bad;
}

}  // namespace
