// Settings routes, in process.
#include "resources_fixture.hpp"

namespace restest {
namespace {

using Settings = ResourcesFixture;

// Members come back sorted at every level while arrays keep their order, and 1 and 1.0 stay
// different kinds of number.
TEST_F(Settings, RoundTripKeepsNumberKindsAndSortsMembers) {
  auto set = call("POST", "/api/0/settings/s", R"({"b":1,"a":1.0,"n":{"z":[1.5,-2],"y":null}})");
  EXPECT_EQ(set.status, 201);
  EXPECT_TRUE(set.body.empty());
  auto got = call("GET", "/api/0/settings/s");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"a":1.0,"b":1,"n":{"y":null,"z":[1.5,-2]}})");
  // The sorted form is already what is stored, under "settings." plus the key, so reading returns
  // that text unchanged.
  EXPECT_EQ(*state->datastore.get_key_value("settings.s"), got.body);
  EXPECT_EQ(call("POST", "/api/0/settings/s", "\"text\"").status, 201);
  EXPECT_EQ(call("GET", "/api/0/settings/s").body, "\"text\"");
}

// Reading or deleting an unknown key answers 200. A stored null reads the same as a missing key,
// and only the list tells them apart: it shows "n" until the delete and is empty after it.
TEST_F(Settings, MissingKeysAreNotErrorsNullIsStored) {
  auto missing = call("GET", "/api/0/settings/never");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "null");
  EXPECT_EQ(call("DELETE", "/api/0/settings/never").status, 200);
  EXPECT_EQ(call("POST", "/api/0/settings/n", "null").status, 201);
  EXPECT_EQ(call("GET", "/api/0/settings/n").body, "null");
  EXPECT_EQ(call("GET", "/api/0/settings/").body, R"({"n":null})");
  EXPECT_EQ(call("DELETE", "/api/0/settings/n").status, 200);
  EXPECT_EQ(call("GET", "/api/0/settings").body, "{}");
}

TEST_F(Settings, ListKeepsKeysOfAnotherCaseWhole) {
  // These rows are written straight to the datastore, because the route itself stores under the
  // lowercase prefix.
  ASSERT_TRUE(state->datastore.set_key_value("SETTINGS.x", "1"));
  ASSERT_TRUE(state->datastore.set_key_value("Settings.mixed", "[2]"));
  ASSERT_TRUE(state->datastore.set_key_value("settingsXy", "3"));
  EXPECT_EQ(call("POST", "/api/0/settings/x", "\"lower\"").status, 201);
  auto list = call("GET", "/api/0/settings/");
  EXPECT_EQ(list.status, 200);
  // The prefix is matched in any case but cut off only when it is lowercase, so "settings.x"
  // becomes "x" and "SETTINGS.x" stays whole. "settingsXy" has no dot after the prefix and is left
  // out.
  EXPECT_EQ(list.body, R"({"SETTINGS.x":1,"Settings.mixed":[2],"x":"lower"})");
  // Reading one setting stays case-sensitive.
  EXPECT_EQ(call("GET", "/api/0/settings/x").body, "\"lower\"");
  // Looks for "settings.mixed", which does not exist beside "Settings.mixed", so the reply is
  // null.
  EXPECT_EQ(call("GET", "/api/0/settings/mixed").body, "null");
}

TEST_F(Settings, ListStripsTheExactPrefixOnce) {
  // Only the first prefix is cut, so this row is listed as "settings.x". It is not the setting
  // "x", which is why reading "x" below gives null.
  ASSERT_TRUE(state->datastore.set_key_value("settings.settings.x", "1"));
  ASSERT_TRUE(state->datastore.set_key_value("other", "3"));
  // An encoded slash does not split the path: the key is decoded to "a/b" and stored like that. In
  // the next request %25 becomes a plain percent sign.
  EXPECT_EQ(call("POST", "/api/0/settings/a%2Fb", "true").status, 201);
  EXPECT_EQ(call("POST", "/api/0/settings/p%25_q", "4").status, 201);
  EXPECT_EQ(*state->datastore.get_key_value("settings.a/b"), "true");
  auto list = call("GET", "/api/0/settings");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"a/b":true,"p%_q":4,"settings.x":1})");
  EXPECT_EQ(call("GET", "/api/0/settings/x").body, "null");
  EXPECT_EQ(call("GET", "/api/0/settings/p%25_q").body, "4");
  EXPECT_EQ(call("DELETE", "/api/0/settings/p%25_q").status, 200);
  EXPECT_EQ(call("GET", "/api/0/settings/p%25_q").body, "null");
}

TEST_F(Settings, KeyLengthAndBodyGuardOrder) {
  // The longest accepted key has 127 characters, counted on the key in the path without the
  // "settings." prefix; 128 is refused for each method.
  const std::string ok(127, 'k'), too_long(128, 'k');
  EXPECT_EQ(call("POST", "/api/0/settings/" + ok, "1").status, 201);
  EXPECT_EQ(call("GET", "/api/0/settings/" + ok).body, "1");
  for (const char* m : {"GET", "DELETE", "POST"}) {
    auto r = call(m, "/api/0/settings/" + too_long, "1");
    EXPECT_EQ(r.status, 400) << m;
    EXPECT_EQ(message_of(r), "Too long key") << m;
  }
  // Both the key and the body are bad here, and the parse error is the one reported: the body is
  // checked before the key length.
  auto broken = call("POST", "/api/0/settings/" + too_long, "{");
  EXPECT_EQ(broken.status, 400);
  // rfind with position 0 tests for a prefix, so the parser's own detail after it may vary.
  EXPECT_EQ(message_of(broken).rfind("Bad Request: parse error: ", 0), 0u) << message_of(broken);
  // A body that is not declared as JSON does not match the POST route, so the answer is 404.
  EXPECT_EQ(call("POST", "/api/0/settings/x", "1", "text/plain").status, 404);
}

TEST_F(Settings, StoredTextThatIsNotJsonFailsReadsUntilOverwritten) {
  // Put directly into the datastore, since the route refuses a body that does not parse.
  ASSERT_TRUE(state->datastore.set_key_value("settings.bad", "{nope"));
  EXPECT_EQ(call("GET", "/api/0/settings/bad").status, 500);
  auto list = call("GET", "/api/0/settings");
  // One unreadable row fails the whole list, not just its own entry.
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(message_of(list), "(no message)");  // the framework's own form
  // Writing does not need the old value to parse, so a new POST repairs the key.
  EXPECT_EQ(call("POST", "/api/0/settings/bad", "[1]").status, 201);
  EXPECT_EQ(call("GET", "/api/0/settings/bad").body, "[1]");
}

TEST_F(Settings, PrivacyFiltersIsStoredLikeAnyOtherSetting) {
  // The members are already sorted and without spaces, so the stored text can be compared with the
  // input byte for byte.
  auto rules = R"([{"action":"drop","bucket_prefix":"w","enabled":true,"field":"title","pattern":"x","replacement":null}])";
  ASSERT_EQ(call("POST", "/api/0/settings/privacy_filters", rules).status, 201);
  EXPECT_EQ(*state->datastore.get_key_value("settings.privacy_filters"), rules);
  EXPECT_EQ(call("GET", "/api/0/settings/privacy_filters").body, rules);
  ASSERT_EQ(call("DELETE", "/api/0/settings/privacy_filters").status, 200);
  EXPECT_EQ(call("GET", "/api/0/settings/privacy_filters").body, "null");
}

}  // namespace
}  // namespace restest
