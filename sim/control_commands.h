#pragma once

#include <string>

#include "sim/controller_sim.h"
#include "sim/sim_bus.h"

// The simulator's own command table, kept apart from the runner's on
// purpose: the simulator stands for another party's equipment, so it shares
// no request code with the host it is tested against.
//
// One request line of the simulator's control socket, answered with one line
// of JSON (no newline):
//   swipe CODE CARD [HH:MM]          -> {"ok":true,"stored":N}
//   swipes COUNT CODE FIRST_CARD [HH:MM] -> COUNT records, cards FIRST_CARD on
//   fault none|silence|garbage|wrong-ack|truncate [COUNT] -> {"ok":true}
//   cards refuse|ignore [COUNT]      -> {"ok":true}; the next COUNT card
//                                       requests (absent: all until
//                                       `cards normal`) are answered
//                                       26 15 15, or not at all; the card
//                                       list stays as it was
//   cards normal                     -> {"ok":true}
//   state                            -> {"ok":true,"address":5,"clock":...,
//                                       "cards":[...],"card_requests":N,
//                                       "card_requests_by_id":{"<id>":N},...}
//   quit                             -> {"ok":true}, and *quit is set
// Anything else gets {"ok":false,"error":"..."}.
std::string HandleControlLine(ControllerSim& sim, const std::string& line, bool* quit);
// The same for a line of several controllers: "address N REQUEST..." sends
// REQUEST to the controller at bus address N (an error when none has it);
// a request without it goes to the first address, as on a line of one.
//   address 6 swipe 0 1234567 14:07
//   address 7 fault silence 1000
std::string HandleBusControlLine(SimBus& bus, const std::string& line, bool* quit);

// The `state` reply for a snapshot.
std::string StateJson(const ControllerSim::Snapshot& s);

// Text as a JSON string literal. Bytes outside printable ASCII are escaped
// one by one, so a card number with stray bytes still gives valid JSON.
std::string JsonString(const std::string& text);
