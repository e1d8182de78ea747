/*
 * Checks how clients are made: which arguments are refused, what base URL and lock file result,
 * and when a second client is turned away. Each test runs on a temporary data folder of its own,
 * so real locks neither disturb it nor are touched. Locks live as long as the client that took
 * them, so the order in which clients are created and destroyed within a test is part of what it
 * checks.
 */
#include "tm_client/lib.hpp"

#include <gtest/gtest.h>

#include "tm_client/blocking.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/temp_dir.hpp"

namespace tm_client {
namespace {

using tm_testsupport::EnvVar;
using tm_testsupport::TempDir;

// home_ has to stay declared before xdg_, whose initializer reads its path. Members are destroyed
// in reverse order, so the folder also outlives the variable's setting.
class ClientConstructorTest : public ::testing::Test {
 protected:
  // Must name the same folder as lock_dir() does, or the checks that no lock was made would pass
  // for the wrong reason.
  std::filesystem::path lock_folder() const { return std::filesystem::path(home_.path()) / "timora/client_locks"; }
  TempDir home_{"tm-client-ctor"};
  EnvVar xdg_{"XDG_DATA_HOME", home_.path()};
};

// All of these have to fail before the lock is taken, which shows in the lock folder not even
// existing. "::1" counts as an empty host, since an IPv6 address needs brackets, and "a:b" is
// taken for a host with a bad port.
TEST_F(ClientConstructorTest, BadProtocolHostOrKeyTouchNoLock) {
  // The key is a std::string so that a NUL can be part of it: the "nul" case passes its length of
  // 4, without which the text would end before the NUL.
  struct Case { const char* protocol; std::string host; std::optional<std::string> key; std::string text; };
  const Case cases[] = {
      {"HTTP", "127.0.0.1", std::nullopt, "Unsupported protocol \"HTTP\", expected \"http\" or \"https\""},
      {"ftp", "127.0.0.1", std::nullopt, "Unsupported protocol \"ftp\", expected \"http\" or \"https\""},
      {"ht\"tp", "127.0.0.1", std::nullopt, "Unsupported protocol \"ht\\\"tp\", expected \"http\" or \"https\""},
      {"http", "", std::nullopt, "empty host"},
      {"http", "a:b", std::nullopt, "invalid port number"},
      {"http", "::1", std::nullopt, "empty host"},
      {"http", "[::1", std::nullopt, "invalid IPv6 address"},
      {"http", "1.2.3.256", std::nullopt, "invalid IPv4 address"},
      {"http", "a b", std::nullopt, "invalid domain character"},
      {"http", "evil.example/x", std::nullopt, "invalid domain character"},
      {"http", "user@evil.example", std::nullopt, "invalid domain character"},
      {"http", "h?q", std::nullopt, "invalid domain character"},
      {"http", "127.0.0.1", std::string("line\nfeed"), "failed to parse header value"},
      {"http", "127.0.0.1", std::string("nul\0", 4), "failed to parse header value"},
      {"http", "127.0.0.1", std::string("del\x7f"), "failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto r = TmClient::create(c.protocol, c.host, 5600, "tm-sync", c.key);
    ASSERT_FALSE(r) << c.protocol << " " << c.host;
    EXPECT_EQ(r.error().to_string(), c.text) << c.protocol << " " << c.host;
    EXPECT_FALSE(std::filesystem::exists(lock_folder())) << c.text;
  }
}

TEST_F(ClientConstructorTest, UrlAndLockNameAndCopies) {
  auto c = TmClient::create("http", "LocalHost", 5600, "tm-sync", std::string("tab\tkey\xc3\xa9"));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->baseurl().as_str(), "http://localhost:5600/");
  EXPECT_TRUE(std::filesystem::exists(lock_folder() / "tm-sync-at-127.0.0.1-on-5600"));
  EXPECT_EQ(c->name(), "tm-sync");
  EXPECT_FALSE(c->hostname().empty());
  EXPECT_EQ(c->debug_string(),
            "TmClient(baseurl=Url { scheme: \"http\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: Some(\"localhost\"), port: Some(5600), path: \"/\", query: None, fragment: None })");
  // The key starts with "tab", so finding that word would mean that the debug text gives the key
  // away.
  EXPECT_EQ(c->debug_string().find("tab"), std::string::npos);

  // 127.0.0.1 shares the lock with localhost.
  auto same = blocking::TmClient::create("127.0.0.1", 5600, "tm-sync", std::nullopt);
  // c is still alive and holds the lock for port 5600. A lock() that isn't null tells this refusal
  // from other construction errors.
  ASSERT_FALSE(same);
  ASSERT_NE(same.error().lock(), nullptr);
  EXPECT_EQ(same.error().to_string(), "Another instance is already running");

  // Another port gives another lock name, so this client starts while c is running.
  auto b = blocking::TmClient::create("127.0.0.1", 5601, "tm-sync", std::nullopt);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->baseurl().as_str(), "http://127.0.0.1:5601/");
  EXPECT_EQ(b->name(), "tm-sync");
  EXPECT_EQ(b->hostname(), c->hostname());
  EXPECT_EQ(b->debug_string(), b->client().debug_string());

  auto https = TmClient::create("https", "Example.COM", 443, "tm-sync", std::nullopt);
  ASSERT_TRUE(https) << https.error().to_string();
  EXPECT_EQ(https->baseurl().as_str(), "https://example.com/");
  // 443 is the default port of https, so the URL drops it.
  EXPECT_FALSE(https->baseurl().port());
}

// The lock has to survive the move out of made, whose scope ends before the second client tries.
// Had the moved-from object released it, the second would start.
TEST_F(ClientConstructorTest, ThirdClientStartsOnceTheFirstEnds) {
  std::optional<blocking::TmClient> first;
  {
    auto made = blocking::TmClient::create("localhost", 5602, "tm-sync", std::nullopt);
    ASSERT_TRUE(made) << made.error().to_string();
    first.emplace(std::move(*made));
  }
  auto second = TmClient::create("http", "127.0.0.1", 5602, "tm-sync", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Another instance is already running");
  EXPECT_EQ(second.error().debug_string(), "AlreadyRunning");
  // Destroying the holder is all that is needed for the next client to start; the test removes no
  // file.
  first.reset();
  auto third = TmClient::create("http", "127.0.0.1", 5602, "tm-sync", std::nullopt);
  EXPECT_TRUE(third) << third.error().to_string();
}

TEST_F(ClientConstructorTest, AnUnlockedClientNeitherTakesNorMeetsTheLock) {
  auto reader = blocking::TmClient::create_unlocked("127.0.0.1", 5603, "tm-sync", std::nullopt);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // This has to be checked before the holder is made, because the holder creates the folder.
  EXPECT_FALSE(std::filesystem::exists(lock_folder())) << "no lock folder for a reader";
  auto holder = blocking::TmClient::create("127.0.0.1", 5603, "tm-sync", std::nullopt);
  ASSERT_TRUE(holder) << holder.error().to_string();
  // Beside the holder, readers still start; a second holder does not.
  auto another = TmClient::create_unlocked("http", "localhost", 5603, "tm-sync", std::nullopt);
  ASSERT_TRUE(another) << another.error().to_string();
  EXPECT_EQ(another->baseurl().as_str(), "http://localhost:5603/");
  auto second = blocking::TmClient::create("127.0.0.1", 5603, "tm-sync", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug_string(), "AlreadyRunning");
  // The same refusals as the locked form, before anything else.
  auto bad = TmClient::create_unlocked("ftp", "127.0.0.1", 5603, "tm-sync", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Unsupported protocol \"ftp\", expected \"http\" or \"https\"");
}

// Each argument must stay one path segment whatever it holds: "x/y" becomes x%2Fy, and an empty
// one still adds its slash, as in "buckets/". Dots are escaped when they make up a whole "." or
// ".." segment, which would otherwise stand for a step in the path.
TEST_F(ClientConstructorTest, ApiUrlSegments) {
  auto c = TmClient::create_loopback(5600, "tm-notify");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(lock_folder() / "tm-notify-at-127.0.0.1-on-5600"));
  EXPECT_EQ(c->baseurl().as_str(), "http://127.0.0.1:5600/");
  EXPECT_EQ(c->api_url({"buckets", "a b"}), "http://127.0.0.1:5600/api/0/buckets/a%20b");
  EXPECT_EQ(c->api_url({"buckets", ""}), "http://127.0.0.1:5600/api/0/buckets/");
  EXPECT_EQ(c->api_url({"buckets", "x/y"}), "http://127.0.0.1:5600/api/0/buckets/x%2Fy");
  EXPECT_EQ(c->api_url({"buckets", ".", "events"}), "http://127.0.0.1:5600/api/0/buckets/%2E/events");
  EXPECT_EQ(c->api_url({"buckets", "..", "events"}), "http://127.0.0.1:5600/api/0/buckets/%2E%2E/events");
  EXPECT_EQ(c->api_url({"buckets", "b", "events", "-3"}), "http://127.0.0.1:5600/api/0/buckets/b/events/-3");
  EXPECT_EQ(c->api_url({"info"}), "http://127.0.0.1:5600/api/0/info");

  // The address is shortened to its usual form: [0:0::1] becomes [::1]. Name and host both differ
  // from those of c, so the shared port causes no lock conflict.
  auto v6 = TmClient::create("http", "[0:0::1]", 5600, "tm-sync", std::nullopt);
  ASSERT_TRUE(v6) << v6.error().to_string();
  EXPECT_EQ(v6->api_url({"info"}), "http://[::1]:5600/api/0/info");
  EXPECT_TRUE(v6->baseurl().is_loopback());
}

}  // namespace
}  // namespace tm_client
