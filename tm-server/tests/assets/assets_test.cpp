/*
 * Checks how web-client files are named, found and typed: content types by extension, HTML
 * escaping, the page shown when the index is missing, cleaning of request paths, and lookup in a
 * folder or in the table built into the binary. Folder tests create real files and symbolic links
 * in temporary directories. The table test makes no assumption about which files are built in.
 */
#include "tm_server/endpoints/assets.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tm_testsupport/temp_dir.hpp"

namespace tm_server::endpoints {
namespace {

namespace fs = std::filesystem;

using tm_testsupport::TempDir;

TEST(Assets, ContentTypes) {
  struct Case { const char* path; const char* type; };
  // The last extension decides, in any case: "app.js.map" is not JavaScript, and the dot in the
  // folder "a.b" gives README no extension.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"css/APP.CSS", "text/css; charset=utf-8"},
      {"js/app.js", "text/javascript"},            {"js/app.js.map", "application/octet-stream"},
      {"manifest.json", "application/json"},       {"logo.png", "image/png"},
      {"fonts/x.woff2", "font/woff2"},             {"fonts/x.woff", "application/font-woff"},
      {"favicon.ico", "image/x-icon"},             {"README", "application/octet-stream"},
      {"a.b/README", "application/octet-stream"},  {"i.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Assets, EscapeHtml) {
  // The single quote is left alone, so escaped text belongs in double-quoted attributes or element
  // content. Existing entities are escaped again.
  EXPECT_EQ(escape_html("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
}

TEST(Assets, MissingIndexPage) {
  std::string none = missing_index_page(std::nullopt);
  EXPECT_TRUE(none.starts_with("<!DOCTYPE html><html><head><title>Timora: web UI missing</title></head><body>"));
  EXPECT_NE(none.find("checked: <code>(none; --webpath not set)</code>.</p><p>The API still works: "
                      "<a href=\"/api/0/info\">/api/0/info</a>. Build with"),
            std::string::npos);
  EXPECT_TRUE(none.ends_with(">docs</a>.</p></body></html>"));
  // The configured folder goes into the page as text, so it has to be escaped like any other
  // input.
  EXPECT_NE(missing_index_page(std::string("/x/a&b\"'")).find("<code>/x/a&amp;b&quot;'</code>"), std::string::npos);
}

TEST(Assets, FolderRoutePaths) {
  using V = std::vector<std::string>;
  // ".." removes the segment before it but stops at the route's folder: with nothing to remove it
  // is dropped, giving css/index.html rather than index.html.
  EXPECT_EQ(folder_route_path("css", V{"..", "index.html"}), "css/index.html");
  EXPECT_EQ(folder_route_path("css", V{"a", "..", "b.css"}), "css/b.css");
  EXPECT_EQ(folder_route_path("js", V{"a..b"}), "js/a..b");
  // These names are refused outright, not cleaned, whatever the platform's own rules on file
  // names.
  for (const char* bad : {".hidden", "*x", "x:", "x<", "x>", "a:b", "a\\b"}) {
    EXPECT_FALSE(folder_route_path("js", V{bad})) << bad;
  }
}

TEST(Assets, WebpathFolderFirstAndNothingOutsideIt) {
  TempDir outside;
  outside.write("secret.txt", "secret");
  TempDir web;
  web.write("index.html", "<html>hi</html>");
  web.write("css/a.css", "body{}");
  // What counts is where a link ends up, so leak.css is refused although its own path lies inside
  // the web folder.
  std::filesystem::create_symlink(outside.path() + "/secret.txt", web.path() + "/css/leak.css");
  std::filesystem::create_symlink(web.path() + "/css/a.css", web.path() + "/css/alias.css");
  EXPECT_EQ(get_file(web.path(), "index.html"), "<html>hi</html>");
  EXPECT_EQ(get_file(web.path(), "css/a.css"), "body{}");
  EXPECT_EQ(get_file(web.path(), "css/alias.css"), "body{}");  // a link that stays inside is fine
  EXPECT_FALSE(get_file(web.path(), "css/leak.css"));
  EXPECT_FALSE(get_file(web.path(), "../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt"));
  EXPECT_FALSE(get_file(web.path(), "css"));  // a folder is no file
  EXPECT_TRUE(index_exists(web.path()));
}

TEST(Assets, EmbeddedTableIsSortedAndSearchable) {
  auto table = builtin_assets();
  // Strictly ascending also means no path occurs twice.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  for (const auto& e : table) {
    // Comparing addresses shows that the entry itself is returned, not an equal one.
    EXPECT_EQ(find_builtin_asset(e.path), &e);
    std::string backslashed(e.path);
    // The lookup accepts backslashes as separators, so both spellings must reach the same entry.
    for (char& c : backslashed) {
      if (c == '/') c = '\\';
    }
    EXPECT_EQ(find_builtin_asset(backslashed), &e);
  }
  EXPECT_EQ(find_builtin_asset("no/such/file"), nullptr);
}

}  // namespace
}  // namespace tm_server::endpoints
