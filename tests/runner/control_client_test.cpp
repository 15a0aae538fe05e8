// The control client against a peer that answers as it is told to: what it
// sends, the line it takes back, and each way an exchange can fail.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/owner_socket.h"
#include "runner/control_client.h"
#include "tests/support/temp_dir.h"

namespace {

// Accepts one connection, reads the request line and hands it to `answer`,
// which writes (or does not write) the reply on the connection.
class OnePeer {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;

  OnePeer(const std::string& path, Answer answer) {
    socket_.Listen(path, 1, false);
    thread_ = std::thread([this, answer] {
      const int fd = ::accept(socket_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string line;
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      request_ = line;
      answer(fd, line);
      ::close(fd);
    });
  }
  ~OnePeer() { Join(); }
  // The request line as received, once the peer is done.
  const std::string& request() {
    Join();
    return request_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  OwnerSocket socket_;
  std::thread thread_;
  std::string request_;
};

void Say(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

TEST(RunnerControlClient, TheTypedRequestsSendOneJsonLineEach) {
  TempDir dir;
  const std::string path = dir.File("ctl.sock");
  const struct {
    const char* name;
    std::function<Json::Value()> send;
    const char* line;
  } cases[] = {
      {"status", [&] { return qelhost::ControlStatus(path); }, R"({"cmd":"status"})"},
      {"di", [&] { return qelhost::ControlDi(path, 0, 1); }, R"({"channel":0,"cmd":"di","value":1})"},
      {"ioctl", [&] { return qelhost::ControlIoctl(path, 17, 320, R"({"SetValue":"1"})"); },
       R"({"cmd":"ioctl","code":320,"data_id":17,"input":"{\"SetValue\":\"1\"}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnePeer peer(path, [](int fd, const std::string&) { Say(fd, "{\"ok\":true}\n{\"ok\":false}\n"); });
    EXPECT_TRUE(c.send()["ok"].asBool()) << "the first line is the answer";
    EXPECT_EQ(peer.request(), c.line);
  }
}

TEST(RunnerControlClient, EachFailureNamesThePath) {
  TempDir dir;
  const std::string path = dir.File("ctl.sock");
  const struct {
    const char* name;
    OnePeer::Answer answer;  // null: nobody listens
    const char* error;
  } cases[] = {
      {"nobody listens", nullptr, "cannot connect to "},
      {"closes without a word", [](int, const std::string&) {}, " closed the connection without an answer"},
      {"half a line", [](int fd, const std::string&) { Say(fd, "{\"ok\":"); },
       " closed the connection without an answer"},
      // Waits for the client to hang up first.
      {"silence",
       [](int fd, const std::string&) {
         char c;
         while (::recv(fd, &c, 1, 0) > 0) {
         }
       },
       "no answer from "},
      {"not JSON", [](int fd, const std::string&) { Say(fd, "hello\n"); }, "unreadable answer from "},
      {"not an object", [](int fd, const std::string&) { Say(fd, "[1]\n"); }, "unreadable answer from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<OnePeer> peer;
    if (c.answer) peer = std::make_unique<OnePeer>(path, c.answer);
    try {
      qelhost::ControlJsonLine(path, "state", 100);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
      EXPECT_NE(what.find(path), std::string::npos) << what;
    }
  }
  EXPECT_THROW(qelhost::ControlLine(std::string(200, 'x'), "state"), std::runtime_error);
}

}  // namespace
