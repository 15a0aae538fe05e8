#include "runner/install_paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runner/config.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A bin/ folder with, as each case asks, the plug-in in the installed
// folder beside it and/or directly beside the executable (a build tree).
TEST(PluginPath, BareNamesAreLookedUpFromTheExecutablesFolder) {
  const struct {
    const char* name;
    bool installed;
    bool beside;
    const char* expected;
    bool in_dir;  // `expected` is relative to the temp folder
  } cases[] = {
      {"doortavo.so", true, true, "lib/qelhost/plugins/doortavo.so", true},
      {"doortavo.so", true, false, "lib/qelhost/plugins/doortavo.so", true},
      {"doortavo.so", false, true, "bin/doortavo.so", true},
      // Found nowhere: the load error names the installed folder.
      {"doortavo.so", false, false, "lib/qelhost/plugins/doortavo.so", true},
      // A path is taken as given, even a relative one with a slash.
      {"./doortavo.so", true, true, "./doortavo.so", false},
      {"/opt/site/doortavo.so", true, true, "/opt/site/doortavo.so", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.File("bin"));
    fs::create_directories(dir.File("lib/qelhost/plugins"));
    if (c.installed) std::ofstream(dir.File("lib/qelhost/plugins/doortavo.so")) << "x";
    if (c.beside) std::ofstream(dir.File("bin/doortavo.so")) << "x";
    const std::string expected = c.in_dir ? dir.File(c.expected) : c.expected;
    EXPECT_EQ(qelhost::PluginPath(c.name, dir.File("bin"), "../lib/qelhost/plugins"), expected)
        << c.name << " installed " << c.installed << " beside " << c.beside;
  }
}

TEST(PluginPath, TheBuildsLayoutIsTheInstalledOne) {
  EXPECT_EQ(qelhost::PluginPath("doortavo.so", "/usr/bin"), "/usr/lib/qelhost/plugins/doortavo.so");
}

TEST(PluginPath, ConfigurationKeepsBareNamesAndAnchorsPaths) {
  qelhost::RunnerConfig config;
  config.plugins = {"doortavo.so", "build/doortavo.so", "/opt/doortavo.so"};
  config.ResolvePaths("/site");
  EXPECT_EQ(config.plugins, (std::vector<std::string>{"doortavo.so", "/site/build/doortavo.so", "/opt/doortavo.so"}));
}

}  // namespace

// ctl, events and check find the installed service without options: its
// configuration, or its socket where that file cannot be read.
TEST(InstallPaths, OperatorCommandsDefaultToTheInstalledService) {
  std::string config, socket;
  qelhost::DefaultControlTarget(config, socket);
  if (::access(qelhost::kInstalledConfig, R_OK) == 0) {
    EXPECT_EQ(config, qelhost::kInstalledConfig);
    EXPECT_EQ(socket, "");
  } else {
    EXPECT_EQ(config, "");
    EXPECT_EQ(socket, "/run/qelhost/qelhost.sock");
  }
  std::string given_config = "site.json", no_socket;
  qelhost::DefaultControlTarget(given_config, no_socket);
  EXPECT_EQ(given_config, "site.json");
  EXPECT_EQ(no_socket, "");
  std::string no_config, given_socket = "x.sock";
  qelhost::DefaultControlTarget(no_config, given_socket);
  EXPECT_EQ(no_config, "");
  EXPECT_EQ(given_socket, "x.sock");
  EXPECT_STREQ(qelhost::kInstalledConfig, "/etc/qelhost/qelhost.json");
}
