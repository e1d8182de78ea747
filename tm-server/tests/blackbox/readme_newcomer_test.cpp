// A newcomer following README.md: the API key goes into the configuration
// file where the README's folder table says, and the real server then
// demands it. Also the stop for a listen address that is no IP literal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "readme_folders.hpp"
#include "tm_env/dirs.hpp"
#include "tm_testsupport/env_var.hpp"
#include "tm_testsupport/server_process.hpp"

namespace bbtest {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Readme, ApiKeyWhereTheReadmeSaysIsDemanded) {
  auto rows = readme::folder_rows(readme::read_readme());
  const auto& config_row = readme::row(rows, "configuration file");
  for (bool xdg : {true, false}) {
    TempDir dir;
    std::map<std::string, std::string> vars = {{"HOME", dir.path() + "/home"},
                                               {"XDG_DATA_HOME", dir.path() + "/data"},
                                               {"XDG_CONFIG_HOME", dir.path() + "/config"}};
    Options o;
    o.env = vars;
    if (!xdg) {
      // ServerProcess sets XDG folders of its own; "" is no absolute folder,
      // so the server falls back to HOME as if they were unset.
      o.env["XDG_DATA_HOME"] = "";
      o.env["XDG_CONFIG_HOME"] = "";
    }
    fs::path config = readme::expand(xdg ? config_row.where : config_row.fallback, vars);
    {
      // The README's folder is the one the server's path helper names.
      tm_testsupport::EnvVar home("HOME", vars["HOME"]);
      tm_testsupport::EnvVar data("XDG_DATA_HOME", xdg ? std::optional(vars["XDG_DATA_HOME"]) : std::nullopt);
      tm_testsupport::EnvVar roaming("XDG_CONFIG_HOME", xdg ? std::optional(vars["XDG_CONFIG_HOME"]) : std::nullopt);
      auto folder = tm_env::module_dir_path("default", tm_env::kServerModule);
      ASSERT_TRUE(folder);
      EXPECT_EQ(config, *folder / "config.toml");
    }
    {
      // The first start ("make run"), before the newcomer reads further.
      ServerProcess first(o);
      ASSERT_TRUE(first.ready()) << first.err() << first.out();
      EXPECT_EQ(first.stop(), 0);
    }
    write_file(config, "[auth]\napi_key = \"newcomer-key\"\n");

    ServerProcess s(o);
    ASSERT_TRUE(s.ready()) << s.err() << s.out();
    auto none = s.request("GET", "/api/0/buckets/");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401) << "xdg=" << xdg << ": " << config;
    auto with = s.request("GET", "/api/0/buckets/", "", {"Authorization: Bearer newcomer-key"});
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200) << with->body;
    EXPECT_EQ(s.out().find("by mistake"), std::string::npos) << s.out();
    // The server read that file and left it as written.
    std::ifstream in(config);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "[auth]");
  }
}

TEST(Startup, AddressThatIsNoIpLiteralOnlyStops) {
  struct Case {
    std::vector<std::string> args;
    std::string file;     // config.toml, when not empty
    std::string message;  // "{file}" stands for its path
  };
  const Case cases[] = {
      {{"--host", "localhost"}, "", "address \"localhost\" given with --host is not an IP address literal\n"},
      {{}, "address = \"localhost\"\n",
       "address \"localhost\" in the configuration is not an IP address literal (in {file})\n"},
  };
  for (const auto& c : cases) {
    TempDir cfg;
    Options o;
    o.args = c.args;
    if (!c.file.empty()) {
      cfg.write("config.toml", c.file);
      o.args.insert(o.args.end(), {"--config", cfg.path() + "/config.toml"});
    }
    o.wait_ready = false;
    ServerProcess s(o);
    EXPECT_EQ(s.wait(), 101) << s.err();
    // Where the address came from, said once, as a plain line.
    std::string want = c.message;
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, cfg.path() + "/config.toml");
    EXPECT_EQ(s.err(), want);
    EXPECT_EQ(s.out().find("not an IP address literal"), std::string::npos) << s.out();
    EXPECT_EQ((s.out() + s.err()).find("open to the network"), std::string::npos) << s.out();
    EXPECT_EQ(s.out().find("Using DB at path"), std::string::npos) << "stopped before the database";
  }
}

}  // namespace
}  // namespace bbtest
