#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "host/owner_socket.h"
#include "sim/sim_bus.h"

// The simulator's control socket: owner-only, one request line in, one
// reply line out (sim/control_commands), any number of requests on a
// connection. Non-blocking throughout, served from the one poll loop.
class ControlSocket {
 public:
  explicit ControlSocket(SimBus& bus) : bus_(bus) {}
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // False, logged, when it cannot listen at `path`.
  bool Listen(const std::string& path);

  // Appends the listening socket and then every client to `fds`; Serve
  // takes the same entries back after poll, from the first of them.
  void AddPollFds(std::vector<pollfd>& fds) const;
  void Serve(const pollfd* fds);
  // A client asked to quit.
  bool quit() const { return quit_; }
  // Sends what is left for each client without waiting for it; for the
  // answer to quit.
  void FlushWithoutWaiting();

 private:
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool closing = false;  // close once `out` is sent
  };

  void Accept();
  void Read(Client& c);
  void Write(Client& c);

  SimBus& bus_;
  OwnerSocket socket_;
  std::vector<Client> clients_;
  bool quit_ = false;
};
