// qelhost sim --control PATH REQUEST...
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/subcommands.h"
#include "runner/control_client.h"

namespace qelhost {
namespace {

// The words are joined with single spaces into one request line, so `swipe 0 1234567` and a quoted
// "swipe 0 1234567" send the same. An exception from ControlLine gives exit code 1, as a refusal
// does.
int SimRequest(const std::string& socket, const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  std::string reply;
  try {
    reply = ControlLine(socket, line, 5000);
  } catch (const std::exception& e) {
    std::cerr << "qelhost sim: " << e.what() << std::endl;
    return 1;
  }
  // The test compares text, not parsed JSON: a reply with a space after the colon would count as
  // failed. The reply is printed either way.
  std::cout << reply << std::endl;
  // The simulator puts "ok" first in every reply.
  return reply.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
}

struct SimArguments {
  std::string socket;
  std::vector<std::string> words;
};

}  // namespace

// The action shares ownership of the fields CLI11 fills in, so they are still there when it runs
// after parsing.
Subcommand AddSimCommand(CLI::App& app) {
  auto a = std::make_shared<SimArguments>();
  CLI::App* sim = app.add_subcommand("sim", "send one request line to a doortavo-sim control socket");
  sim->add_option("--control", a->socket, "the simulator's control socket")->required();
  sim->add_option("REQUEST", a->words, "e.g.: swipe 0 1234567 14:07, fault silence 2, state, quit")->required();
  sim->footer(kCommandExitCodes);
  return {sim, [a] { return SimRequest(a->socket, a->words); }};
}

}  // namespace qelhost
