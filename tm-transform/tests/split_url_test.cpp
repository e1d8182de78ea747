/*
 * Checks split_url_event, which reads the url of an event and writes its protocol, domain, path
 * and params into four keys of the same event. The helper flattens those keys into one line of
 * text, so that a table row needs just a URL and a string. A url that cannot be split must leave
 * the event as it was.
 */
#include "tm_transform/split_url.hpp"

#include <gtest/gtest.h>

#include "event_fixture.hpp"

namespace tm_transform {
namespace {

using namespace tm_transform::testing;

// The four keys as "protocol|domain|path|params", or "unchanged".
std::string split(const tm_models::Json& url) {
  // The old $domain reveals whether the keys were rewritten, and x that other data survives.
  tm_models::Event e = ev("2024-01-01T10:00:00Z", kSec, R"({"$domain":"old","x":1})", 5);
  e.data["url"] = url;
  const auto before = e;
  split_url_event(e);
  if (e == before && e.data.at("$domain") == "old") return "unchanged";
  EXPECT_TRUE(tm_models::json_equal(e.data.at("url"), url));
  EXPECT_EQ(e.data.at("x"), 1);
  EXPECT_EQ(e.id, 5);
  std::string s;
  for (const char* k : {"$protocol", "$domain", "$path", "$params"}) {
    // True for all the keys but $protocol, the one that starts with "pr", so the bars fall between
    // the parts.
    if (k[1] != 'p' || k[2] != 'r') s += '|';
    const auto& v = e.data.at(k);
    EXPECT_TRUE(v.is_string()) << k;
    s += v.get<std::string>();
  }
  return s;
}

TEST(SplitUrl, Table) {
  struct Case { const char* url; const char* out; };
  const Case cases[] = {
      {"https://www.example.com/a/b?x=1#top", "https|example.com|/a/b|x=1"},
      {"example.com/page", "|example.com|/page|"},
      {"www.example.com", "|example.com|/|"},
      {"www.www.example.com", "|example.com|/|"},
      {"www.com", "|com|/|"},
      {"//example.com/x", "|example.com|/x|"},
      {"example.com:8080/x", "|example.com|/x|"},
      {"localhost:8080/x", "localhost|localhost|8080/x|"},
      {"about:blank", "about|about|blank|"},
      {"[::1]:3000/x", "|[::1]|/x|"},
      {"http://[::1]:3000/x", "http|[::1]|/x|"},
      {"user@example.com", "unchanged"},
      {"", "unchanged"},
      {"no url here", "unchanged"},
      {"  example.com/a\n/b  ", "|example.com|/a/b|"},
      {"  https://example.com/a\r\n?q=1  ", "https|example.com|/a|q=1"},
      {"https://M\xc3\xbcnchen.de/", "https|xn--mnchen-3ya.de|/|"},
      {"M\xc3\xbcnchen.de/x", "|xn--mnchen-3ya.de|/x|"},  // labels checked after IDNA
      {"https://user:pw@www.example.com:8443/p?a=1&b=2#f", "https|example.com|/p|a=1&b=2"},
      {"example.com:80a/x", "example.com|example.com|80a/x|"},
      {"example.com:/x", "example.com|example.com|/x|"},
      {"exa mple.com/x", "unchanged"},
      {"192.168.0.1/x", "|192.168.0.1|/x|"},
      {"file:///home/u/a.txt", "file|file|/home/u/a.txt|"},
      {"mailto:a@b.c", "mailto|mailto|a@b.c|"},
      {"-bad-.com/x", "unchanged"},
      {"[::1", "unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.url), c.out) << c.url;
}

TEST(SplitUrl, NonStringOrMissingUrlLeavesEvent) {
  EXPECT_EQ(split(tm_models::Json(12)), "unchanged");
  EXPECT_EQ(split(tm_models::Json(nullptr)), "unchanged");
  EXPECT_EQ(split(tm_models::Json::array({"https://example.com"})), "unchanged");
  // Built without the helper, which would add a url key. An address under another key is not
  // picked up.
  auto e = ev("2024-01-01T10:00:00Z", kSec, R"({"a":"https://example.com"})");
  const auto before = e;
  split_url_event(e);
  EXPECT_EQ(e, before);
}

}  // namespace
}  // namespace tm_transform
