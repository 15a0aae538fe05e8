#pragma once

#include <string>

namespace qelhost {

// `qelhost demo`: in a fresh folder (`dir`, or a new one under /tmp when
// empty) starts doortavo-sim on a pseudo-terminal, runs the real doortavo.so
// in this process's runner against it, and tells the story as it happens:
// the clock set, the door contact opening and closing, three stored swipes
// read out, a remote door opening acknowledged, a card added and deleted,
// and the rows of the event table. Both programs are taken from beside this
// executable. With `capture`, the line's traffic is kept in that pcap
// file. Returns 0 only when every step was seen.
int RunDemo(const std::string& dir, const std::string& capture = "");

}  // namespace qelhost
