/*
 * Fans each chunk of line bytes out to every core and joins the answers into one buffer; partial
 * requests stay inside the cores.
 */
#include "sim/sim_bus.h"

SimBus::SimBus(const std::vector<unsigned char>& addresses, boost::posix_time::ptime clock_start) {
  cores_.reserve(addresses.size());
  for (unsigned char address : addresses) cores_.emplace_back(address, clock_start);
}

std::vector<unsigned char> SimBus::OnBytes(const unsigned char* data, std::size_t len) {
  std::vector<unsigned char> out;
  for (ControllerSim& core : cores_) {
    const std::vector<unsigned char> reply = core.OnBytes(data, len);
    // Replies are joined in the order the addresses were given, not by arrival.
    out.insert(out.end(), reply.begin(), reply.end());
  }
  return out;
}

void SimBus::OnIdle() {
  for (ControllerSim& core : cores_) {
    if (core.HasPartial()) core.OnIdle();
  }
}

bool SimBus::HasPartial() const {
  for (const ControllerSim& core : cores_) {
    // One waiting core is enough to make the caller time the quiet gap.
    if (core.HasPartial()) return true;
  }
  return false;
}

ControllerSim* SimBus::Find(unsigned char address) {
  for (ControllerSim& core : cores_) {
    if (core.address() == address) return &core;
  }
  return nullptr;
}
