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
  // `timeout_ms`. STATUS= lines, which come at any time, are not returned:
  // the latest is kept for LastStatus.
  std::string Receive(int timeout_ms);
  const std::string& LastStatus() const { return last_status_; }
  // Messages until one equal to `wanted` (included) or the timeout; every
  // message received on the way, in order.
  std::vector<std::string> ReceiveUntil(const std::string& wanted, int timeout_ms);

 private:
  const std::string path_;
  int fd_ = -1;
  std::string last_status_;
};
