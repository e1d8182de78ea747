/*
 * Pins down how command-line arguments become options. try_parse_opts returns the parsed fields
 * together with an optional exit code: an unset code means the options can be used, 0 follows help
 * or version text, and 2 marks a usage error. The port stays text at that stage, and parse_port
 * and parse_custom_static are tested on their own as the steps that give such text a meaning.
 */
#include "tm_server/opts.hpp"

#include <gtest/gtest.h>

namespace tm_server {
namespace {

TEST(Opts, NothingGivenMeansNothingSet) {
  auto r = try_parse_opts({});
  ASSERT_FALSE(r.exit_code);
  EXPECT_FALSE(r.opts.profile || r.opts.host || r.opts.port || r.opts.dbpath || r.opts.config || r.opts.webpath ||
               r.opts.custom_static || r.opts.device_id || r.opts.legacy_dbpath);
  EXPECT_FALSE(r.opts.testing || r.opts.verbose || r.opts.no_legacy_import || r.opts.import_legacy);
}

TEST(Opts, CombinationsParseWithoutConflicts) {
  // The two legacy import flags look opposed, yet both are accepted and both stay set. The plus
  // sign of the port survives, since the range check belongs to parse_port.
  auto r = try_parse_opts({"--testing", "--profile", "research", "--no-legacy-import", "--import-legacy", "-c",
                           "/tmp/x.toml", "--port", "+5601", "--verbose"});
  ASSERT_FALSE(r.exit_code) << r.err;
  EXPECT_TRUE(r.opts.testing);
  EXPECT_EQ(r.opts.profile, "research");
  EXPECT_TRUE(r.opts.no_legacy_import);
  EXPECT_TRUE(r.opts.import_legacy);
  EXPECT_EQ(r.opts.config, "/tmp/x.toml");
  EXPECT_EQ(r.opts.port, "+5601");
  EXPECT_EQ(try_parse_opts({"--config", "a"}).opts.config, "a");
}

TEST(Opts, HelpVersionAndUsageErrors) {
  auto help = try_parse_opts({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--custom-static CUSTOM_STATIC"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Mapping of custom static paths to serve, in the format: watcher1=/path,watcher2=/path2"),
            std::string::npos);
  EXPECT_LT(help.out.find("--profile"), help.out.find("--legacy-dbpath"));
  auto version = try_parse_opts({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tm-server 0.14.3\n");
  EXPECT_EQ(try_parse_opts({"--nope"}).exit_code, 2);
  EXPECT_EQ(try_parse_opts({"--port"}).exit_code, 2);
  EXPECT_EQ(try_parse_opts({"-p", "1"}).exit_code, 2);  // only --config has a short form
}

TEST(Opts, PortText) {
  EXPECT_EQ(parse_port("+5601"), 5601);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  // 65536 is one more than 16 bits can hold. A leading plus is fine before digits but not alone,
  // and spaces or hex are refused.
  for (const char* bad : {"65536", "-1", "", "+", "12a", " 80", "0x10", "100000"}) EXPECT_FALSE(parse_port(bad)) << bad;
}

TEST(Opts, CustomStaticText) {
  using M = std::map<std::string, std::string>;
  // A repeated name keeps its last path, so a ends as /z.
  EXPECT_EQ(parse_custom_static("a=/x,b=/y,a=/z"), (M{{"a", "/z"}, {"b", "/y"}}));
  // A second equals sign ends the path: a=/x=y yields /x.
  EXPECT_EQ(parse_custom_static("a=/x=y"), (M{{"a", "/x"}}));
  EXPECT_EQ(parse_custom_static("=/x"), (M{{"", "/x"}}));
  // One empty or incomplete item refuses the whole text, even when its neighbours are good.
  for (const char* bad : {"a", "a=/x,,b=/y", ",a=/x", "a=/x,", ""}) EXPECT_FALSE(parse_custom_static(bad)) << bad;
}

}  // namespace
}  // namespace tm_server
