#pragma once

#include <string>

// One runner per line: two programs driving one half-duplex bus garble
// each other's exchanges. A port is claimed twice over: TIOCEXCL, so that
// the kernel refuses any further open (for all but root), and an advisory
// flock, which root's programs and every program that honours locks on
// serial devices see as well. The flock goes with the descriptor; the
// exclusive flag belongs to the terminal and outlives the close while
// anything holds the terminal, so it is given back first. A pty's master
// (the simulator's) holds its terminal for good, and a runner killed with
// the line open cannot give the flag back: a pty is claimed by the flock
// alone.

// Claims the open terminal `fd`, reached by `path`. Throws TtyError naming
// the device, and the holder where /proc/locks tells it, when another
// process holds the lock.
void ClaimPort(int fd, const std::string& path);

// Clears the exclusive flag ClaimPort set on `fd`, before it is closed:
// otherwise the next open of a pty by anyone but root fails with EBUSY
// for as long as its master stays open, a restarted runner's included.
void ReleasePort(int fd);

// "serial port PATH is in use by another program (PID 1234 (qelhost))",
// the holder left out when it cannot be known.
std::string PortInUse(const std::string& path);

// "PID 1234 (qelhost)" of the process that holds an flock on the file at
// `path`, from /proc/locks; empty when that cannot be known.
std::string PortLockHolder(const std::string& path);
