#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>

// Why OwnerSocket::Listen could not listen at a path. Each program words
// the reason in its own messages, so the reason travels as a value.
class OwnerSocketError : public std::runtime_error {
 public:
  enum class Reason {
    kBadPath,      // empty, or longer than OwnerSocket::kMaxPathBytes
    kForeignFile,  // something that is not a socket is at the path
    kInUse,        // a socket someone still answers on
    kSocket,       // socket(2) failed
    kBind,
    kListen,
  };
  OwnerSocketError(Reason reason, int error_number, const std::string& what)
      : std::runtime_error(what), reason_(reason), error_number_(error_number) {}
  Reason reason() const { return reason_; }
  // errno of the failed call; 0 for kBadPath, kForeignFile and kInUse.
  int error_number() const { return error_number_; }

 private:
  Reason reason_;
  int error_number_;
};

// A listening Unix stream socket for control requests, which can open
// doors: the file is mode 0600 from the moment it exists, and each peer is
// checked (SO_PEERCRED), since a widened mode or an inherited descriptor
// must not let another user in.
class OwnerSocket {
 public:
  static const std::size_t kMaxPathBytes;

  OwnerSocket() = default;
  ~OwnerSocket() { Close(); }
  OwnerSocket(const OwnerSocket&) = delete;
  OwnerSocket& operator=(const OwnerSocket&) = delete;

  // Listens at `path`. A socket file nobody answers on is left by a process
  // that died and is replaced; a live socket or any other file is never
  // touched. With `nonblocking`, accept(2) on fd() never waits. Throws
  // OwnerSocketError; nothing is left at the path then.
  void Listen(const std::string& path, int backlog, bool nonblocking);
  int fd() const { return fd_; }
  // Closes the socket and removes its file. Harmless when not listening.
  void Close();

  // Whether a peer with this uid may use the socket: the own uid and root.
  static bool Allowed(uid_t peer, uid_t own);
  // The peer of the connected socket `fd` into `cred`; true when it may use
  // the socket. A peer whose credentials cannot be read is refused.
  static bool PeerAllowed(int fd, ucred& cred);

 private:
  int fd_ = -1;
  std::string path_;
};
