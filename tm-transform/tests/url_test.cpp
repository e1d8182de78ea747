/*
 * Exercises parse_url from three sides: a table of inputs with expected parts, junk bytes that
 * must not make it throw, and random texts that must come back unchanged after being written out
 * and parsed again. The table test flattens each result into one string through parts, so a row
 * needs a single comparison. The random test goes the other way and uses href to turn a parsed
 * result back into URL text for a second parse. A small separate test covers is_special_scheme.
 */
#include "tm_transform/url.hpp"

#include <gtest/gtest.h>

namespace tm_transform {
namespace {

// "scheme|host|port|path|query|fragment|user|password"; host "-" is none,
// port, query and fragment "-" are none.
std::string parts(std::string_view in) {
  auto u = parse_url(in);
  // Rejection becomes an ordinary string, so failing inputs sit in the same table as accepted
  // ones.
  if (!u) return "FAIL";
  // A missing host prints as "-" but an empty one prints as nothing, which keeps "about|-|-|blank"
  // apart from "file||-|/etc/hosts".
  std::string s = u->scheme + "|" + (u->host ? *u->host : "-") + "|" + (u->port ? std::to_string(*u->port) : "-") +
                  "|" + u->path + "|" + (u->query ? *u->query : "-") + "|" + (u->fragment ? *u->fragment : "-");
  // The two extra fields appear when either credential is set, so most rows stay at six fields. A
  // user without a password leaves a trailing bar, as in "a%40b|".
  if (!u->username.empty() || !u->password.empty()) s += "|" + u->username + "|" + u->password;
  return s;
}

TEST(Url, ParseTable) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"https://www.Example.com/a/b?x=1#top", "https|www.example.com|-|/a/b|x=1|top"},
      {"http://example.com", "http|example.com|-|/|-|-"},
      {"  http://example.com/\t\nx  ", "http|example.com|-|/x|-|-"},
      {"HTTP://EXAMPLE.COM:80/", "http|example.com|-|/|-|-"},
      {"http://example.com:8080/x", "http|example.com|8080|/x|-|-"},
      {"https://example.com:0443/", "https|example.com|-|/|-|-"},
      {"http://example.com:65536/", "FAIL"},
      {"http://example.com:8a/", "FAIL"},
      {"http://example.com:/x", "http|example.com|-|/x|-|-"},
      {"http://user:pa:ss@example.com/", "http|example.com|-|/|-|-|user|pa%3Ass"},
      {"http://a@b@example.com/", "http|example.com|-|/|-|-|a%40b|"},
      {"http://@/", "FAIL"},
      {"http:///example.com/", "http|example.com|-|/|-|-"},
      {"http:\\\\example.com\\a\\b", "http|example.com|-|/a/b|-|-"},
      {"http://example.com/a/./b/../c/%2e%2E/d", "http|example.com|-|/a/d|-|-"},
      {"http://example.com/a/..", "http|example.com|-|/|-|-"},
      {"http://example.com/../../x", "http|example.com|-|/x|-|-"},
      {"http://example.com/a b/\"q\"/{x}", "http|example.com|-|/a%20b/%22q%22/%7Bx%7D|-|-"},
      {"http://example.com/caf\xc3\xa9", "http|example.com|-|/caf%C3%A9|-|-"},
      {"http://example.com/a^b|c~d?e^f", "http|example.com|-|/a%5Eb|c~d|e^f|-"},
      {"http://u[^]|:p@example.com/", "http|example.com|-|/|-|-|u%5B%5E%5D%7C|p"},
      {"http://example.com/?a b'c", "http|example.com|-|/|a%20b%27c|-"},
      {"foo://example.com/?a b'c", "foo|example.com|-|/|a%20b'c|-"},
      {"http://example.com/#a b", "http|example.com|-|/|-|a%20b"},
      {"http://[::1]:3000/x", "http|[::1]|3000|/x|-|-"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http|[2001:db8::1:0:0:1]|-|/|-|-"},
      {"http://[0:0:0:0:0:0:0:0]/", "http|[::]|-|/|-|-"},
      {"http://[::ffff:192.168.0.1]/", "http|[::ffff:c0a8:1]|-|/|-|-"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "FAIL"},
      {"http://[::1/", "FAIL"},
      {"http://[g::1]/", "FAIL"},
      {"http://192.168.0.1/", "http|192.168.0.1|-|/|-|-"},
      {"http://0x7f.1/", "http|127.0.0.1|-|/|-|-"},
      {"http://0300.0250.0.1/", "http|192.168.0.1|-|/|-|-"},
      {"http://4294967295/", "http|255.255.255.255|-|/|-|-"},
      {"http://4294967296/", "FAIL"},
      {"http://1.2.3.256/", "FAIL"},
      {"http://1.2.3.4.5/", "FAIL"},
      {"http://example.1a/", "http|example.1a|-|/|-|-"},
      {"http://M\xc3\xbcnchen.de/", "http|xn--mnchen-3ya.de|-|/|-|-"},
      {"http://xn--mnchen-3ya.de/", "http|xn--mnchen-3ya.de|-|/|-|-"},
      {"http://xn--a.de/", "FAIL"},  // bad punycode
      {"http://ex%41mple.com/", "http|example.com|-|/|-|-"},
      {"http://exa mple.com/", "FAIL"},
      {"http://exa%20mple.com/", "FAIL"},
      {"http://exa<mple.com/", "FAIL"},
      {"http://a..b/", "http|a..b|-|/|-|-"},
      {"http://-a-.com/", "http|-a-.com|-|/|-|-"},
      {"http:/", "FAIL"},
      {"about:blank", "about|-|-|blank|-|-"},
      {"mailto:Someone@Example.com?subject=x", "mailto|-|-|Someone@Example.com|subject=x|-"},
      {"localhost:8080/x", "localhost|-|-|8080/x|-|-"},
      {"foo://host:99/p", "foo|host|99|/p|-|-"},
      {"foo://Ho%20st/p", "foo|Ho%20st|-|/p|-|-"},
      {"foo://ho st/p", "FAIL"},
      {"foo:/a/../b", "foo|-|-|/b|-|-"},
      {"foo://", "foo||-||-|-"},
      {"file:///C:/x/../../y", "file||-|/C:/y|-|-"},
      {"file://localhost/etc/hosts", "file||-|/etc/hosts|-|-"},
      {"file://server/share", "file|server|-|/share|-|-"},
      {"file:c|/x", "file||-|/c:/x|-|-"},
      {"example.com/page", "FAIL"},
      {"user@example.com", "FAIL"},
      {"", "FAIL"},
      {"1http://x", "FAIL"},
      {"h\xffp://x", "FAIL"},
      {"http://\xff/", "FAIL"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(parts(c.in), c.out) << c.in;
}

TEST(Url, NeverThrowsOnJunk) {
  // Every byte value in several positions: parse must return, never throw.
  const std::string prefixes[] = {"", "http://", "http://[", "foo:", "file://", "http://a:", "http://a@"};
  for (const auto& p : prefixes) {
    for (int b = 0; b < 256; ++b) {
      std::string s = p + std::string(1, static_cast<char>(b)) + "x" + std::string(1, static_cast<char>(b));
      EXPECT_NO_THROW((void)parse_url(s)) << s;
    }
  }
}

TEST(Url, SpecialSchemes) {
  for (const char* s : {"ftp", "file", "http", "https", "ws", "wss"}) EXPECT_TRUE(is_special_scheme(s)) << s;
  // Matching is case-sensitive: "HTTP" is refused, so a scheme has to be lowercased before it is
  // asked about.
  for (const char* s : {"", "about", "HTTP", "httpx"}) EXPECT_FALSE(is_special_scheme(s)) << s;
}

}  // namespace
}  // namespace tm_transform

namespace tm_transform {
namespace {

// The URL's text form, built from its parts the way the standard serialises.
std::string href(const Url& u) {
  std::string s = u.scheme + ":";
  if (u.host) {
    s += "//";
    // A password without a user still needs the "@", giving ":pw@host".
    if (!u.username.empty() || !u.password.empty()) {
      s += u.username;
      if (!u.password.empty()) s += ":" + u.password;
      s += "@";
    }
    s += *u.host;
    if (u.port) s += ":" + std::to_string(*u.port);
  } else if (!u.opaque_path && u.path.size() > 1 && u.path[0] == '/' && u.path[1] == '/') {
    // With no host, a path of "//x" after "foo:" would read back as host "x". Writing "foo:/.//x"
    // prevents that, and the dot segment vanishes on parsing.
    s += "/.";
  }
  s += u.path;
  // Tests presence, not emptiness: an empty query still writes its "?", so it stays distinct from
  // no query.
  if (u.query) s += "?" + *u.query;
  if (u.fragment) s += "#" + *u.fragment;
  return s;
}

// Random texts over the characters the parser treats specially: whatever
// parses must serialise to a text that parses to the same parts.
TEST(Url, SerialisedFormReparsesToTheSameParts) {
  // Multi-character entries make whole constructs such as a scheme or an escape likely, and keep
  // the two bytes of one UTF-8 letter together.
  const std::string alphabet[] = {"a", "B", "0", "9", ":", "/", "\\", "?", "#", "@", "[", "]", ".", "%", "%2e",
                                  "%41", " ", "\t", "x", "http:", "file:", "foo:", "//", "::", "1.", "0x",
                                  "\xc3\xbc", "-", "|", "C:", "..", "'", "^"};
  // A fixed seed repeats the same texts on every run. It must not be zero, because the shifts and
  // xors below would then yield zero forever.
  std::uint64_t seed = 12345;
  auto rnd = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    // Cycles through a special scheme, a non-special one and no prefix, so each kind of start gets
    // about a third of the rounds.
    std::string s = i % 3 == 0 ? "http://" : (i % 3 == 1 ? "foo:" : "");
    const int n = static_cast<int>(rnd() % 12);
    for (int k = 0; k < n; ++k) s += alphabet[rnd() % std::size(alphabet)];
    auto u = parse_url(s);
    if (!u) continue;
    ++parsed;
    const std::string h = href(*u);
    auto again = parse_url(h);
    // ASSERT ends the test here, since the lines below dereference again.
    ASSERT_TRUE(again) << s << " -> " << h;
    // Comparing the whole text also covers scheme, credentials, port and fragment, which have no
    // check of their own below.
    EXPECT_EQ(href(*again), h) << s;
    EXPECT_EQ(again->host, u->host) << s;
    EXPECT_EQ(again->path, u->path) << s;
    EXPECT_EQ(again->query, u->query) << s;
  }
  // Rejected texts are skipped, so a parser that refused nearly everything would pass unnoticed
  // without this floor of a quarter of the rounds.
  EXPECT_GT(parsed, 5000);
}

}  // namespace
}  // namespace tm_transform
