// The control socket: its file mode, the peer check, and requests it must
// survive.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/owner_socket.h"
#include "runner/control_client.h"
#include "runner/control_server.h"
#include "runner/log.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::ControlServer;

// Answers {"cmd": "echo", ...} with the request; throws on "boom".
Json::Value Echo(const Json::Value& request, const qelhost::ControlPeer& = {}) {
  if (request["cmd"].asString() == "boom") throw std::runtime_error("boom");
  Json::Value reply(Json::objectValue);
  reply["ok"] = true;
  reply["echo"] = request;
  return reply;
}

// A raw client: whatever bytes, then the reply lines until the server
// closes or goes quiet.
struct RawClient {
  explicit RawClient(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd); }
  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close on an oversized request
      done += static_cast<std::size_t>(n);
    }
  }
  std::vector<std::string> Lines(std::size_t wanted) {
    std::vector<std::string> lines;
    std::string buffer;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (lines.size() < wanted) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        lines.push_back(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
    return lines;
  }
  bool ClosedByServer() {
    char c;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, &c, 1, 0) == 0;
  }
  int fd;
  bool connected = false;
};

struct ServerRig {
  explicit ServerRig(ControlServer::Handler handler = Echo) : path(dir.File("ctl.sock")), server(path, handler) {
    server.Start();
  }
  TempDir dir;
  std::string path;
  ControlServer server;
};

// A server whose {"cmd": "hold"} requests stay with the handler until the
// gate opens, as an ioctl waits for its port; anything else is echoed.
struct HoldRig {
  HoldRig()
      : rig([this](const Json::Value& request, const qelhost::ControlPeer&) {
          if (request["cmd"].asString() == "hold") {
            std::unique_lock<std::mutex> lock(mutex);
            ++held;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
          }
          return Echo(request);
        }) {}
  // The server waits for its requests when it stops: the gate opens first.
  ~HoldRig() {
    Open();
    rig.server.Stop();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool open = false;
  ServerRig rig;
};

TEST(RunnerControl, TheSocketIsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0);
  ControlServer server(dir.File("ctl.sock"), Echo);
  server.Start();
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::lstat(dir.File("ctl.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server.Stop();
  EXPECT_NE(::lstat(dir.File("ctl.sock").c_str(), &st), 0);  // removed
}

TEST(RunnerControl, RequestsOnOneConnectionAreAnsweredInOrder) {
  ServerRig rig;
  RawClient client(rig.path);
  ASSERT_TRUE(client.connected);
  client.Send(
      "{\"cmd\":\"echo\",\"n\":1}\n\n  \r\n{\"cmd\":\"echo\",\"n\":2}\r\n{\"cmd\":\"echo\",\"n\":3,\"t\":\"门\"}");
  ::shutdown(client.fd, SHUT_WR);  // the last one has no newline
  std::vector<std::string> lines = client.Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"echo":{"cmd":"echo","n":1},"ok":true})");
  EXPECT_EQ(lines[1], R"({"echo":{"cmd":"echo","n":2},"ok":true})");
  EXPECT_EQ(lines[2], R"({"echo":{"cmd":"echo","n":3,"t":"门"},"ok":true})");

  Json::Value request(Json::objectValue);
  request["cmd"] = "echo";
  EXPECT_TRUE(qelhost::ControlRequest(rig.path, request)["ok"].asBool());
}

// None of these may take the server down; each gets an error reply and the
// server goes on serving.
TEST(RunnerControl, MalformedRequestsGetAnErrorReply) {
  ServerRig rig;
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"not json", "malformed request"},
      {"[1, 2]", "malformed request: expected a JSON object"},
      {"\"text\"", "malformed request: expected a JSON object"},
      {"{\"cmd\": ", "malformed request"},
      {std::string("{\"cmd\":\"\xff\xfe\"}"), ""},  // bytes that are not UTF-8 still get an answer
      {"{\"cmd\":\"boom\"}", "boom"},
      // Deeper than the JSON reader goes: it throws instead of failing.
      {std::string(5000, '['), "malformed request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawClient client(rig.path);
    client.Send(c.line + "\n");
    std::vector<std::string> lines = client.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    if (!c.error.empty()) {
      EXPECT_NE(lines[0].find("\"ok\":false"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
    }
  }
  Json::Value request(Json::objectValue);
  request["cmd"] = "echo";
  EXPECT_TRUE(qelhost::ControlRequest(rig.path, request)["ok"].asBool());
}

TEST(RunnerControl, AnOversizedRequestIsRefusedAndTheConnectionClosed) {
  ServerRig rig;
  for (bool with_newline : {false, true}) {
    SCOPED_TRACE(with_newline);
    RawClient client(rig.path);
    std::string huge = "{\"cmd\":\"" + std::string(ControlServer::kMaxRequestBytes + 10, 'a') + "\"}";
    if (with_newline) huge += "\n";
    client.Send(huge);
    std::vector<std::string> lines = client.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("request longer than 16777216 bytes"), std::string::npos) << lines[0];
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// A card import's file is one request line of megabytes: it arrives in
// thousands of reads, and still gets its answer within the line timeout the
// connection has from its start.
TEST(RunnerControl, ARequestOfMegabytesIsAnswered) {
  ServerRig rig([](const Json::Value& request, const qelhost::ControlPeer&) {
    Json::Value reply(Json::objectValue);
    reply["ok"] = true;
    reply["bytes"] = static_cast<Json::UInt64>(request["text"].asString().size());
    return reply;
  });
  RawClient client(rig.path);
  ASSERT_TRUE(client.connected);
  const std::size_t size = ControlServer::kMaxRequestBytes - 100;
  client.Send("{\"cmd\":\"cards.import\",\"text\":\"" + std::string(size, 'x') + "\"}\n");
  const std::vector<std::string> lines = client.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"bytes\":" + std::to_string(size) + ",\"ok\":true}");
}

// The handler learns who asked from the connection's own credentials (a
// child process here, so not this process's), and a refusal it words with
// more than an error goes out as it made it.
TEST(RunnerControl, TheHandlerGetsThePeerAndItsRefusalGoesOutWhole) {
  std::mutex mutex;
  std::vector<qelhost::ControlPeer> peers;
  ServerRig rig([&](const Json::Value&, const qelhost::ControlPeer& peer) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      peers.push_back(peer);
    }
    Json::Value reply(Json::objectValue);
    reply["ok"] = false;
    reply["error"] = "1 error(s); nothing changed";
    Json::Value finding(Json::objectValue);
    finding["line"] = 2;
    finding["field"] = "card_id";
    finding["message"] = "not an integer";
    reply["errors"].append(finding);
    reply["warnings"] = Json::Value(Json::arrayValue);
    return reply;
  });
  const pid_t child = ::fork();
  if (child == 0) {
    RawClient client(rig.path);
    client.Send("{\"cmd\":\"cards.import\"}\n");
    const std::vector<std::string> lines = client.Lines(1);
    _exit(lines.size() == 1 && lines[0] == R"({"error":"1 error(s); nothing changed","errors":[{"field":"card_id",)"
                                           R"("line":2,"message":"not an integer"}],"ok":false,"warnings":[]})"
              ? 0
              : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].pid, child);
  EXPECT_EQ(peers[0].uid, ::geteuid());
}

// Clients that connect and never finish a line fill every place: a new
// client gets in at once, the one that waited longest making room for it
// (and told why); every other one is told and closed after the idle
// timeout, the one that dribbles half a line too.
TEST(RunnerControl, ConnectionsWithoutAWholeLineAreClosedAfterTheIdleTimeout) {
  ServerRig rig;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < ControlServer::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>(rig.path));
    ASSERT_TRUE(idle.back()->connected);
  }
  idle.back()->Send("{\"cmd\":");  // dribbles, never ends its line
  Json::Value request(Json::objectValue);
  request["cmd"] = "echo";
  EXPECT_TRUE(qelhost::ControlRequest(rig.path, request, 5000)["ok"].asBool());
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> lines = idle[i]->Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    const char* told = i == 0 ? "closed to make room for a new connection" : "no whole request line within 2000 ms";
    EXPECT_NE(lines[0].find(told), std::string::npos) << lines[0];
    EXPECT_TRUE(idle[i]->ClosedByServer());
  }
}

// The time runs again after each answer: a client that keeps asking keeps
// its connection. It asks again as soon as each answer is in, until more
// than a whole line timeout (and a quarter) has passed since it connected,
// so the test waits on time having passed, never on a pause of its own.
TEST(RunnerControl, EachAnswerGivesTheConnectionAFreshLineTimeout) {
  ServerRig rig;
  RawClient client(rig.path);
  const auto connected = std::chrono::steady_clock::now();
  const auto past_one_timeout = connected + std::chrono::milliseconds(ControlServer::kRequestLineTimeoutMs * 5 / 4);
  int n = 0;
  while (std::chrono::steady_clock::now() < past_one_timeout) {
    client.Send("{\"cmd\":\"echo\",\"n\":" + std::to_string(n) + "}\n");
    std::vector<std::string> lines = client.Lines(1);
    ASSERT_EQ(lines.size(), 1u) << "request " << n;
    ASSERT_NE(lines[0].find("\"ok\":true"), std::string::npos) << lines[0];
    ++n;
  }
}

TEST(RunnerControl, AStaleSocketIsReplacedButALiveOneIsNot) {
  ServerRig rig;
  ControlServer second(rig.path, Echo);
  try {
    second.Start();
    ADD_FAILURE() << "took over a live socket";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another runner"), std::string::npos) << e.what();
  }
  // A socket file whose runner died: nobody listens on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string stale = rig.dir.File("stale.sock");
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ControlServer third(stale, Echo);
  EXPECT_NO_THROW(third.Start());
  Json::Value request(Json::objectValue);
  request["cmd"] = "echo";
  EXPECT_TRUE(qelhost::ControlRequest(stale, request)["ok"].asBool());

  { std::ofstream(rig.dir.File("file.sock")) << "x"; }
  ControlServer fourth(rig.dir.File("file.sock"), Echo);
  EXPECT_THROW(fourth.Start(), std::runtime_error);
}

TEST(RunnerControl, OnlyTheOwnUidAndRootGetThrough) {
  EXPECT_TRUE(OwnerSocket::Allowed(1000, 1000));
  EXPECT_TRUE(OwnerSocket::Allowed(0, 1000));
  EXPECT_FALSE(OwnerSocket::Allowed(1001, 1000));
  EXPECT_FALSE(OwnerSocket::Allowed(65534, 0));
}

// Even when the file mode lets another user connect, the peer check turns it
// away and says so in the log.
TEST(RunnerControl, AnotherUsersConnectionIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  std::vector<std::string> logged;
  std::mutex logged_mutex;
  qelhost::SetLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logged_mutex);
    logged.push_back(line);
  });
  int handled = 0;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string path = dir.File("ctl.sock");
  ControlServer server(path, [&](const Json::Value& r, const qelhost::ControlPeer&) {
    ++handled;
    return Echo(r);
  });
  server.Start();
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(2);
    RawClient client(path);
    if (!client.connected) _exit(3);
    client.Send("{\"cmd\":\"echo\"}\n");
    std::vector<std::string> lines = client.Lines(1);
    _exit(lines.size() == 1 && lines[0] == R"({"error":"permission denied","ok":false})" ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  server.Stop();
  qelhost::SetLogSink(nullptr);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handled, 0);
  bool refused = false;
  for (const std::string& line : logged) {
    refused =
        refused || line.find("refused a connection from uid " + std::to_string(nobody->pw_uid)) != std::string::npos;
  }
  EXPECT_TRUE(refused);
}

}  // namespace

namespace {

// Whether the server ends the connection: what it sent is drained, then
// the end of the stream (within `seconds`).
bool DrainedToTheEnd(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

}  // namespace

// A client that pipelines requests and never reads its replies: once the
// socket's buffers are full the reply cannot go out; the server gives up on
// it after its send timeout and closes the connection, and other clients are
// answered meanwhile.
TEST(RunnerControl, AClientThatNeverReadsIsClosed) {
  ServerRig rig;
  RawClient greedy(rig.path);
  ASSERT_TRUE(greedy.connected);
  const std::string line = R"({"cmd": "echo", "pad": ")" + std::string(4000, 'x') + "\"}\n";
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += line;
  std::thread sender([&] {
    // Ends when the server closes (the send fails) or all went out.
    for (int i = 0; i < 200; ++i) greedy.Send(burst);
  });
  EXPECT_TRUE(qelhost::ControlJsonLine(rig.path, R"({"cmd": "other"})", 5000)["ok"].asBool());
  sender.join();
  EXPECT_TRUE(DrainedToTheEnd(greedy.fd, 10));
}

// Every place with a request at the handler: no connection can make room,
// so a new client is told the socket is full, and waits until a place frees
// rather than failing at once.
TEST(RunnerControl, AFullSocketMakesTheClientWaitNotFail) {
  HoldRig hold;
  const std::string& path = hold.rig.path;
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < ControlServer::kMaxConnections; ++i) {
    holders.push_back(std::make_unique<RawClient>(path));
    ASSERT_TRUE(holders.back()->connected);
    holders.back()->Send("{\"cmd\": \"hold\"}\n");
  }
  ASSERT_TRUE(hold.WaitHeld(ControlServer::kMaxConnections));
  RawClient probe(path);
  probe.Send("{\"cmd\": \"probe\"}\n");
  const std::vector<std::string> refused = probe.Lines(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("too many connections"), std::string::npos) << refused[0];

  auto late = std::async(std::launch::async, [&] { return qelhost::ControlJsonLine(path, R"({"cmd": "late"})"); });
  // Refused too while the places stay taken: the client tries again.
  RawClient second_probe(path);
  second_probe.Send("{\"cmd\": \"probe\"}\n");
  EXPECT_EQ(second_probe.Lines(1).size(), 1u);
  hold.Open();
  const Json::Value reply = late.get();
  EXPECT_TRUE(reply["ok"].asBool()) << reply.toStyledString();
  // Each holder had its answer first; one may then have made room for the
  // late client.
  for (auto& holder : holders) {
    const std::vector<std::string> lines = holder->Lines(1);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"ok\":true"), std::string::npos) << lines[0];
  }
}

namespace {

// The one timed bound of these tests: a status request's own round trip,
// from its connect to its answer, however busy the socket is.
void ExpectStatusWithinASecond(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const Json::Value reply = qelhost::ControlJsonLine(path, R"({"cmd": "status"})", 5000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(reply["ok"].asBool()) << reply.toStyledString();
  EXPECT_LT(seconds, 1.0);
}

// Pipelined requests, each padded to `pad` bytes, numbered from `first`.
std::string Requests(int first, int count, std::size_t pad) {
  std::string text;
  for (int n = first; n < first + count; ++n) {
    text += R"({"cmd":"echo","n":)" + std::to_string(n) + R"(,"pad":")" + std::string(pad, 'x') + "\"}\n";
  }
  return text;
}

// Sends without waiting until the socket takes no more (the server has
// stopped reading this client); how many bytes went.
std::size_t SendUntilFull(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

TEST(RunnerControl, TwoHundredIdleConnectionsDoNotDelayAStatus) {
  ServerRig rig;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(rig.path));
    ASSERT_TRUE(idle.back()->connected) << i;
  }
  ExpectStatusWithinASecond(rig.path);
}

// Sixteen clients, every place, with their requests queued up to the
// socket's buffers and none of their replies read: a status still gets a
// place and its answer, and each of them is closed after the send timeout.
TEST(RunnerControl, SixteenClientsThatPipelineAndNeverReadDoNotDelayAStatus) {
  ServerRig rig;
  const std::string burst = Requests(0, 400, 2000);
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (int i = 0; i < ControlServer::kMaxConnections; ++i) {
    greedy.push_back(std::make_unique<RawClient>(rig.path));
    ASSERT_TRUE(greedy.back()->connected);
    ASSERT_LT(SendUntilFull(greedy.back()->fd, burst), burst.size());
  }
  ExpectStatusWithinASecond(rig.path);
  for (auto& client : greedy) EXPECT_TRUE(DrainedToTheEnd(client->fd, 10));
}

// More pipelined than the queue and the socket's buffers hold: the server
// stops reading the client (its send waits) and closes nothing; once it
// reads, every request is answered, in order.
TEST(RunnerControl, APipeliningClientIsAnsweredInOrderOnceItReads) {
  ServerRig rig;
  RawClient client(rig.path);
  ASSERT_TRUE(client.connected);
  const int count = 500;
  const std::string requests = Requests(0, count, 2000);
  const std::size_t sent = SendUntilFull(client.fd, requests);
  ASSERT_LT(sent, requests.size()) << "the server read everything without a reply being read";
  std::thread rest([&] { client.Send(requests.substr(sent)); });
  const std::vector<std::string> lines = client.Lines(count);
  rest.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    ASSERT_EQ(lines[n].find(R"({"echo":{"cmd":"echo","n":)" + std::to_string(n) + ","), 0u) << n;
  }
}

// A request that stays with the handler longer than the idle timeout (an
// ioctl waiting for its port) holds up only its own connection, which is not
// idle meanwhile: it gets its answer and stays open. The other connection
// asks again as soon as each answer is in until more than an idle timeout
// (and a quarter) has passed, so the test waits on time having passed,
// never on a pause of its own.
TEST(RunnerControl, ASlowRequestHoldsUpOnlyItsOwnConnectionWhichIsNotIdle) {
  HoldRig hold;
  RawClient slow(hold.rig.path);
  ASSERT_TRUE(slow.connected);
  slow.Send("{\"cmd\":\"hold\"}\n");
  ASSERT_TRUE(hold.WaitHeld(1));
  const auto past_one_timeout =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ControlServer::kRequestLineTimeoutMs * 5 / 4);
  int answered = 0;
  while (std::chrono::steady_clock::now() < past_one_timeout) {
    ASSERT_TRUE(qelhost::ControlJsonLine(hold.rig.path, R"({"cmd":"echo"})", 5000)["ok"].asBool());
    ++answered;
  }
  EXPECT_GT(answered, 0);
  hold.Open();
  std::vector<std::string> lines = slow.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"echo":{"cmd":"hold"},"ok":true})");
  slow.Send("{\"cmd\":\"echo\",\"n\":2}\n");
  lines = slow.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"echo":{"cmd":"echo","n":2},"ok":true})");
}
