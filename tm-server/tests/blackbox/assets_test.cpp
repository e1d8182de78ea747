// The web client's files against the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

// Starts real server processes over throwaway folders and checks over HTTP which copy of a web
// file answers, with what status and content type. Each test fills its folders before the server
// starts and asserts readiness before the first request. The file contents are short and distinct,
// so a body tells which source it came from: the --webpath folder, the bundle inside the binary or
// a --custom-static folder. Where the server reports a choice at start, the test also searches its
// standard output.
TEST(Assets, WebpathFolderIsServedAndGuarded) {
  TempDir outside;
  outside.write("secret.css", "secret");
  TempDir web;
  web.write("index.html", "<html>index</html>");
  web.write("css/a.css", "a{}");
  web.write("js/.hidden", "h");
  // The link sits inside the web folder under an ordinary name and its target exists, so the 404
  // expected below is about where the link leads, not about a missing file.
  std::filesystem::create_symlink(outside.path() + "/secret.css", web.path() + "/css/leak.css");
  ServerProcess s({{"--webpath", web.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  auto index = s.request("GET", "/");
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<html>index</html>");
  EXPECT_EQ(index->headers.get("Content-Type"), "text/html; charset=utf-8");
  auto css = s.request("GET", "/css/a.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "a{}");
  EXPECT_EQ(css->headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(s.request("GET", "/css/leak.css")->status, 404);
  // A dot file under --webpath is 422, while one under /pages/ is 404 (see CustomStaticFolders);
  // the two statuses are pinned separately.
  EXPECT_EQ(s.request("GET", "/js/.hidden")->status, 422);
  EXPECT_EQ(s.request("GET", "/css/../index.html")->status, 404);  // css/index.html, not the top-level one
  EXPECT_EQ(s.request("GET", "/favicon.ico")->status, 404);
}

TEST(Assets, NoIndexGivesTheBuiltInPage) {
  ServerProcess s;
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = s.request("GET", "/");
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("(none; --webpath not set)"), std::string::npos);
  // An option that was not given is printed as None in this line.
  EXPECT_NE(s.out().find("No tm-webui index.html found (checked --webpath None and the embedded bundle)"),
            std::string::npos);
}

TEST(Assets, EmbeddedBundleIsServedWithoutWebpath) {
  Options o;
  // This binary carries a small bundle with its own index.html; the default one used in
  // NoIndexGivesTheBuiltInPage has no index to fall back on.
  o.binary = TM_SERVER_FIXTURE_UI_BINARY;
  ServerProcess s(o);
  ASSERT_TRUE(s.ready()) << s.err();
  auto index = s.request("GET", "/");
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>fixture</title>\n");
  auto css = s.request("GET", "/css/app.css");
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{color:red}\n");
  EXPECT_EQ(s.request("GET", "/manifest.json")->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(s.out().find("No tm-webui index.html found"), std::string::npos);
  // A --webpath file wins over the embedded copy; what the folder lacks still comes from the bundle.
  TempDir web;
  web.write("index.html", "mine");
  Options w;
  w.binary = TM_SERVER_FIXTURE_UI_BINARY;
  w.args = {"--webpath", web.path()};
  ServerProcess t(w);
  ASSERT_TRUE(t.ready()) << t.err();
  EXPECT_EQ(t.request("GET", "/")->body, "mine");
  EXPECT_EQ(t.request("GET", "/js/app.js")->body, "console.log(1)\n");
}

TEST(Assets, CustomStaticFolders) {
  TempDir page;
  page.write("index.html", "<p>custom</p>");
  page.write("sub/x.json", "{}");
  page.write(".secret", "s");
  // The value has the form name=folder: the part before the equals sign becomes the path segment
  // under /pages/.
  ServerProcess s({{"--custom-static", "mine=" + page.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_EQ(s.request("GET", "/pages/mine/")->body, "<p>custom</p>");
  auto json = s.request("GET", "/pages/mine/sub/x.json");
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(s.request("GET", "/pages/mine/.secret")->status, 404);
  EXPECT_NE(s.out().find("Serving /pages/mine custom static directory from " + page.path()), std::string::npos);
}

TEST(Assets, MissingCustomStaticFolderIsDropped) {
  // A folder that does not exist is no start-up error: the server gets ready, prints the reason
  // and answers 404 under that name.
  ServerProcess s({{"--custom-static", "gone=/nonexistent/folder"}});
  ASSERT_TRUE(s.ready()) << s.err();
  EXPECT_NE(s.out().find("custom_static path for gone does not exist (/nonexistent/folder)"), std::string::npos);
  EXPECT_EQ(s.request("GET", "/pages/gone/")->status, 404);
}

}  // namespace
}  // namespace bbtest
