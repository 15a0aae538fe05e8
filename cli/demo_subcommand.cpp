// qelhost demo [--dir PATH] [--capture FILE.pcap]
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/subcommands.h"
#include "demo/demo.h"

namespace qelhost {
namespace {

// Both stay empty when their options are absent, and RunDemo receives them that way, so the
// default folder is its choice.
struct DemoArguments {
  std::string dir;
  std::string capture;
};

}  // namespace

Subcommand AddDemoCommand(CLI::App& app) {
  // Shared with the returned callback, since CLI11 fills both strings after this function has
  // returned.
  auto a = std::make_shared<DemoArguments>();
  CLI::App* demo = app.add_subcommand("demo", "run the door plug-in against the simulated controller");
  demo->add_option("--dir", a->dir, "work in this new folder (default: a fresh one under /tmp)");
  demo->add_option("--capture", a->capture, "keep the demo's traffic in this pcap file");
  demo->footer(kCommandExitCodes);
  return {demo, [a] { return RunDemo(a->dir, a->capture); }};
}

}  // namespace qelhost
