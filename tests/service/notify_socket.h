#pragma once

#include <string>
#include <vector>

// The service manager's side of sd_notify for a test: a Unix datagram
// socket at a path the test owns, to be put into NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message (e.g. "READY=1"), or empty when none came within
  // `timeout_ms`.
  std::string Receive(int timeout_ms);
  // Messages until one equal to `wanted` (included) or the timeout; every
  // message received on the way, in order.
  std::vector<std::string> ReceiveUntil(const std::string& wanted, int timeout_ms);

 private:
  const std::string path_;
  int fd_ = -1;
};
