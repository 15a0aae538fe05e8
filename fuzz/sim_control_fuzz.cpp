// Arbitrary lines into the simulator's control socket handling, one reply
// per line. Whatever the lines: no crash; every reply is one JSON object
// with a boolean "ok" and, when it is false, an "error" text; only "quit"
// ends the session; a refused line leaves the controller as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <json/reader.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "sim/control_commands.h"
#include "sim/controller_sim.h"

namespace {

const boost::posix_time::ptime kStart(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 7, 9));

bool Same(const ControllerSim::Snapshot& a, const ControllerSim::Snapshot& b) {
  return a.stored == b.stored && a.cards.size() == b.cards.size() && a.clock_set_count == b.clock_set_count &&
         a.received == b.received && a.readout_active == b.readout_active;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ControllerSim sim(5, kStart);
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  while (std::getline(lines, line)) {
    const ControllerSim::Snapshot before = sim.State();
    bool quit = false;
    const std::string reply = HandleControlLine(sim, line, &quit);

    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(reply);
    if (!Json::parseFromStream(builder, in, &parsed, &errors)) std::abort();
    if (!parsed.isObject() || !parsed["ok"].isBool()) std::abort();
    if (!parsed["ok"].asBool()) {
      if (!parsed["error"].isString() || quit) std::abort();
      if (!Same(before, sim.State())) std::abort();
    }
    if (sim.State().stored > ControllerSim::kMaxRecords) std::abort();
    if (quit) {
      std::string verb;
      std::istringstream(line) >> verb;
      if (verb != "quit") std::abort();
      break;
    }
  }
  return 0;
}
