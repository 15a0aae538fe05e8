/*
 * Plays a scripted demonstration: it starts a door controller simulator as a child process and a
 * Runner in this process, joined by a serial link in the work folder. Commands go to both through
 * their control sockets, and results are read back from the simulator's state, the runner's status
 * and the SQLite event table. Each check is recorded by Step with whether it was seen, and Finish
 * turns the record into the exit code. The steps run in a fixed order, because later ones rely on
 * what earlier ones left behind. An exception ends the sequence early but still leads to Finish.
 */
#include "daemon/demo.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <json/reader.h>

#include "daemon/control_server.h"
#include "daemon/json_text.h"
#include "daemon/log.h"
#include "daemon/runner.h"
#include "daemon/subprocess.h"

namespace qelhost {
namespace {

namespace fs = std::filesystem;

constexpr unsigned int kDataId = 17;
// Given both to the simulator and to the device's doorId setting, so the two sides use the same
// address.
constexpr int kDoorAddress = 5;
constexpr char kSimClockStart[] = "2020-01-01 00:00:00";

struct EventRow {
  long long id = 0;
  std::string time;
  long long channel = 0;
  long long type = 0;
  std::string card;
  std::string reason;
};

// Returns an empty list when the file cannot be opened or the query cannot be prepared. The
// waiting steps call this repeatedly, so a database that does not exist yet just counts as "no
// rows so far".
std::vector<EventRow> ReadRows(const std::string& file) {
  std::vector<EventRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing a
    // null one does nothing.
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 2 s for a lock held by the runner, which writes to the same database.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "SELECT id, EventTime, ReaderChannel, EventType, CardNo, Reason FROM hxwpa31_event ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      EventRow row;
      auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        // A NULL column gives a null pointer, from which no std::string may be built. The word
        // NULL also keeps it apart from an empty card, which the final table shows as "-".
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
      };
      row.id = sqlite3_column_int64(stmt, 0);
      row.time = text(1);
      row.channel = sqlite3_column_int64(stmt, 2);
      row.type = sqlite3_column_int64(stmt, 3);
      row.card = text(4);
      row.reason = text(5);
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The simulator and the plugin are looked for beside the running program; if the link cannot be
// read, the current folder is used.
std::string ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

class Demo {
 public:
  Demo(std::string dir, std::string capture)
      : dir_(std::move(dir)), capture_(std::move(capture)), start_(std::chrono::steady_clock::now()) {}

  int Run();

 private:
  void Say(const std::string& text) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fputs(fmt::format("[{:5.1f} s] {}\n", t, text).c_str(), stdout);
    std::fflush(stdout);
  }
  // A step that was not seen is only recorded, and the demo goes on; only an exception stops it.
  void Step(const std::string& name, bool seen, const std::string& text) {
    steps_.emplace_back(name, seen);
    Say((seen ? "" : "NOT SEEN: ") + text);
  }
  // Sends a plain text command and gets JSON back. An answer without a true "ok" throws, which
  // also ends a wait whose condition calls this.
  Json::Value Sim(const std::string& line) {
    Json::Value reply;
    std::string text = ControlLine(sim_socket_, line, 5000);
    std::string error;
    if (!ParseJsonText(text, reply, error) || !reply["ok"].asBool()) {
      throw std::runtime_error("simulator: " + line + ": " + text);
    }
    return reply;
  }
  // Goes through the runner's control socket as an outside client would. The input is itself JSON
  // text, carried as a string inside the request.
  Json::Value Ioctl(int code, const std::string& input) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "ioctl";
    request["data_id"] = kDataId;
    request["code"] = code;
    request["input"] = input;
    Json::Value reply = ControlRequest(runner_socket_, request);
    if (!reply["ok"].asBool())
      throw std::runtime_error("runner: ioctl " + std::to_string(code) + ": " + reply["error"].asString());
    return reply;
  }
  // The reply is not looked at; ShowDoorContact judges the result by the event and the door state
  // that follow.
  void SetDi(int channel, int value) {
    Json::Value request(Json::objectValue);
    request["cmd"] = "di";
    request["channel"] = channel;
    request["value"] = value;
    ControlRequest(runner_socket_, request);
  }
  std::vector<EventRow> Rows() { return ReadRows(data_dir_ + "/QelDevice.db"); }
  // Compares the whole text. Searching from the first row is enough for the demo, because RunDemo
  // insists on an empty folder and so no rows from an earlier run can match.
  bool HasReason(const std::string& reason, std::size_t after = 0) {
    std::vector<EventRow> rows = Rows();
    for (std::size_t i = after; i < rows.size(); ++i) {
      if (rows[i].reason == reason) return true;
    }
    return false;
  }
  static std::string Cards(const Json::Value& state) {
    std::string out;
    for (const Json::Value& card : state["cards"]) {
      out += fmt::format("{}{} (number {}, valid until {})", out.empty() ? "" : ", ", card["id"].asUInt(),
                         card["number"].asString(), card["end_date"].asString());
    }
    return out.empty() ? "(empty)" : out;
  }

  void StartSimulator(const std::string& exe_dir);
  void StartRunner(const std::string& exe_dir);
  void ShowClock();
  void ShowDoorContact();
  void ShowSwipes();
  void ShowRemoteOpening();
  void ShowCards();
  void ShowRows();
  int Finish();

  const std::string dir_;
  const std::string capture_;  // a pcap file, or empty
  const std::chrono::steady_clock::time_point start_;
  std::string data_dir_, link_, sim_socket_, runner_socket_;
  std::unique_ptr<Subprocess> sim_;
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<std::ofstream> runner_log_;
  std::vector<std::pair<std::string, bool>> steps_;
  bool finished_ = false;  // every step ran (each may still have failed)
};

// Returns only after the simulator has printed its first line, for which it has 10 s, so the
// runner is not started before the simulator has reported itself.
void Demo::StartSimulator(const std::string& exe_dir) {
  const std::string program = exe_dir + "/doortavo-sim";
  if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("no simulator at " + program);
  sim_ = std::make_unique<Subprocess>(
      std::vector<std::string>{program, "--address", std::to_string(kDoorAddress), "--link", link_, "--control",
                               sim_socket_, "--clock", kSimClockStart, "--verbose"},
      dir_ + "/sim.log");
  std::string line;
  if (!sim_->ReadLine(line, 10000)) throw std::runtime_error("the simulator did not start; see " + dir_ + "/sim.log");
  Say("simulator started: " + line);
}

// Writes the configuration to a file and loads it with LoadConfig, so the demo runs from a
// configuration file that stays in the folder for a look afterwards.
void Demo::StartRunner(const std::string& exe_dir) {
  const std::string plugin = exe_dir + "/doortavo.so";
  Json::Value config(Json::objectValue);
  config["data_dir"] = data_dir_;
  config["plugins"].append(plugin);
  config["control_socket"] = runner_socket_;
  config["poll_interval_ms"] = 250;
  config["reply_timeout_ms"] = 500;
  Json::Value device(Json::objectValue);
  device["type"] = "doortavo";
  device["data_id"] = kDataId;
  device["settings"]["appSetting"]["doorId"] = kDoorAddress;
  device["settings"]["appSetting"]["diId"] = 1;
  Json::Value port(Json::objectValue);
  port["device"] = link_;
  port["devices"].append(device);
  if (!capture_.empty()) port["capture"] = capture_;
  config["ports"].append(port);
  config["digital_inputs"]["0"] = 0;
  const std::string config_file = dir_ + "/qelhost.json";
  {
    // The inner scope closes the stream, and so flushes the file, before LoadConfig reads it.
    std::ofstream out(config_file);
    out << CompactJson(config) << "\n";
  }

  runner_log_ = std::make_shared<std::ofstream>(dir_ + "/runner.log");
  // The sink holds its own share of the stream, so the stream lives as long as the sink does.
  // std::endl flushes every line, which keeps runner.log current while the demo runs.
  std::shared_ptr<std::ofstream> log = runner_log_;
  SetLogSink([log](const std::string& text) { *log << text << std::endl; });
  runner_ = std::make_unique<Runner>(LoadConfig(config_file));
  runner_->Start();
  Say("runner started with " + plugin + ": device " + std::to_string(kDataId) + ", controller address " +
      std::to_string(kDoorAddress) + " on " + link_ + " (configuration " + config_file + ")");
}

void Demo::ShowClock() {
  // The device sets the clock at its second poll reply without stored swipes.
  const bool set = WaitFor([&] { return Sim("state")["clock_set_count"].asInt() >= 1; }, 8000);
  Json::Value state = Sim("state");
  std::string stimer;
  // Keeps the last received entry that starts with STIMER; rfind with position 0 tests only the
  // start of the text.
  for (const Json::Value& r : state["received"]) {
    if (r.asString().rfind("STIMER", 0) == 0) stimer = r.asString();
  }
  Step("clock set", set && !stimer.empty(),
       fmt::format("clock set: the controller started at {} and received \"{}\"; its clock now reads {}",
                   kSimClockStart, stimer, state["clock"].asString()));
}

// Raises digital input 0 and lowers it again, waiting up to 5 s each time for the stored event
// together with the matching door_state.
void Demo::ShowDoorContact() {
  // The event is stored at the start of the round, the block published at
  // its end: wait for both.
  auto door_state = [&] { return runner_->Status()["devices"][0]["door_state"].asInt(); };
  SetDi(0, 1);
  bool opened = WaitFor([&] { return HasReason("开关门记录-开启") && door_state() == 1; }, 5000);
  Json::Value status = runner_->Status()["devices"][0];
  Step("door opened", opened,
       fmt::format("door contact opened (digital input 0 set to 1): event \"开关门记录-开启\" stored, door_state {}",
                   status["door_state"].asInt()));
  SetDi(0, 0);
  bool closed = WaitFor([&] { return HasReason("开关门记录-关闭") && door_state() == 0; }, 5000);
  status = runner_->Status()["devices"][0];
  Step("door closed", closed,
       fmt::format("door contact closed (digital input 0 set to 0): event \"开关门记录-关闭\" stored, door_state {}",
                   status["door_state"].asInt()));
}

void Demo::ShowSwipes() {
  // Rows are ordered by id, so new ones come after these: with 2 rows stored before, the three
  // swipes are rows 2, 3 and 4 counted from zero.
  const std::size_t before = Rows().size();
  const struct {
    const char* code;
    const char* card;
  } swipes[] = {{"0x00", "1234567"}, {"0x30", "7654321"}, {"0x40", "2345678"}};
  for (const auto& s : swipes) Sim(std::string("swipe ") + s.code + " " + s.card);
  Say("three swipes stored in the controller: cards 1234567 (normal), 7654321 (unregistered), 2345678 (expired)");
  // Waits for both sides: three more rows in the database and no record left in the controller.
  const bool read = WaitFor([&] { return Rows().size() >= before + 3 && Sim("state")["stored"].asUInt() == 0; }, 10000);
  std::vector<EventRow> rows = Rows();
  std::string got;
  for (std::size_t i = before; i < rows.size(); ++i) {
    got += fmt::format("\n           card {} -> \"{}\" (event type {})", rows[i].card, rows[i].reason, rows[i].type);
  }
  Step("swipes read out", read && rows.size() >= before + 3,
       fmt::format("stored swipes read out: {} new row(s), the controller holds {} record(s) now{}",
                   rows.size() - before, Sim("state")["stored"].asUInt(), got));
}

void Demo::ShowRemoteOpening() {
  Json::Value reply = Ioctl(320, R"({"signal_id":"141600010010","SetValue":"1"})");
  // Counts as acknowledged only if the exchange ended and the answer is exactly these three bytes.
  const bool acked = reply["ended"].asBool() && reply["reply"].asString() == "26 26 26";
  Step("remote opening", acked,
       fmt::format("remote door opening (ioctl 320): result {}, out {}, the controller answered [{}]{}",
                   reply["result"].asInt(), reply["out"].asInt(), reply["reply"].asString(),
                   acked ? ": acknowledged" : ""));
}

// Adds a card and deletes it again, so the list ends without it. Both results are checked against
// the simulator's own card list, not only against the runner's answer.
void Demo::ShowCards() {
  Say("the controller's card list before: " + Cards(Sim("state")));
  Json::Value added = Ioctl(324, R"({"1234567":{"CardNumber":"0012345678","EndDate":"2025-06-30"}})");
  Json::Value state = Sim("state");
  bool has = false;
  for (const Json::Value& card : state["cards"]) has = has || card["id"].asUInt() == 1234567;
  Step("card added", has && added["ended"].asBool(),
       fmt::format("card 1234567 added (ioctl 324, answer [{}]): the list now holds {}", added["reply"].asString(),
                   Cards(state)));
  Json::Value deleted = Ioctl(326, R"({"1234567":""})");
  state = Sim("state");
  // Reset, because the add step left it true if the card was found; this time the card must be
  // absent.
  has = false;
  for (const Json::Value& card : state["cards"]) has = has || card["id"].asUInt() == 1234567;
  Step("card deleted", !has && deleted["ended"].asBool(),
       fmt::format("card 1234567 deleted (ioctl 326, answer [{}]): the list now holds {}", deleted["reply"].asString(),
                   Cards(state)));
}

// Comes after ShowRemoteOpening, whose record it waits for, and prints the whole table as it
// stands at the end.
void Demo::ShowRows() {
  // The controller stored the remote opening as a record of its own; the
  // next readout brings it in.
  const bool remote = WaitFor([&] { return HasReason("远程开门-门禁控制器事件"); }, 12000);
  Step("remote opening record", remote,
       "the controller's record of the remote opening read out: \"远程开门-门禁控制器事件\"");
  std::vector<EventRow> rows = Rows();
  std::string table = fmt::format("the event table hxwpa31_event ({} rows):", rows.size());
  table += "\n           id  EventTime            Channel  Type  CardNo    Reason";
  for (const EventRow& r : rows) {
    table += fmt::format("\n           {:<3} {:<20} {:<8} {:<5} {:<9} {}", r.id, r.time, r.channel, r.type,
                         r.card.empty() ? "-" : r.card, r.reason);
  }
  Step("event rows", !rows.empty(), table);
}

// Also runs after an exception, so the runner or the simulator may never have been created. The
// runner stops first, while the simulator still holds the other end of the link.
int Demo::Finish() {
  if (runner_) runner_->Stop();
  runner_.reset();
  // Takes the file sink away only after the runner is gone, so the messages of its shutdown still
  // reach runner.log.
  SetLogSink(nullptr);
  if (sim_) {
    try {
      // If the simulator cannot be reached or refuses, it gets SIGTERM instead; either way it has
      // 5 s to end.
      Sim("quit");
    } catch (const std::exception&) {
      sim_->Signal(SIGTERM);
    }
    int status = 0;
    sim_->Wait(5000, status);
  }
  sim_.reset();
  std::string missing;
  for (const auto& step : steps_) {
    if (!step.second) missing += (missing.empty() ? "" : ", ") + step.first;
  }
  Say("files kept in " + dir_ + " (runner.log, sim.log, var/QelDevice.db)");
  // Both conditions are needed: an exception before any failed step leaves missing empty, but
  // finished_ is still false, and the message then names "the later steps".
  if (missing.empty() && finished_) {
    Say("demo complete: every step was seen");
    return 0;
  }
  Say("demo FAILED; not seen: " + (missing.empty() ? std::string("the later steps") : missing));
  return 1;
}

int Demo::Run() {
  data_dir_ = dir_ + "/var";
  link_ = dir_ + "/ttyDOOR";
  sim_socket_ = dir_ + "/sim.sock";
  // Socket paths have a length limit: where that is 107 bytes, this 13-byte suffix leaves 94 for
  // the folder, and a longer one makes the control calls throw.
  runner_socket_ = dir_ + "/qelhost.sock";
  const std::string exe_dir = ExecutableDir();
  Say("qelhost demo in " + dir_);
  try {
    StartSimulator(exe_dir);
    StartRunner(exe_dir);
    ShowClock();
    ShowDoorContact();
    ShowSwipes();
    ShowRemoteOpening();
    ShowCards();
    ShowRows();
    finished_ = true;
  } catch (const std::exception& e) {
    Say(std::string("demo stopped: ") + e.what());
  }
  return Finish();
}

}  // namespace

// Returns 0 when every step was seen, 1 when the demo failed or no temporary folder could be made,
// and 2 when the given folder is not empty.
int RunDemo(const std::string& dir, const std::string& capture) {
  std::string work = dir;
  if (work.empty()) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/qelhost-demo-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("qelhost demo: mkdtemp");
      return 1;
    }
    work = pattern;
  } else {
    std::error_code ec;
    if (fs::exists(work, ec) && !fs::is_empty(work, ec)) {
      std::fprintf(stderr, "qelhost demo: %s is not empty; give a new folder\n", work.c_str());
      return 2;
    }
    fs::create_directories(work, ec);
    // Made absolute, so the paths built from it do not depend on the working directory.
    work = fs::absolute(work, ec).string();
  }
  std::error_code ec;
  // An empty capture is passed on as it is, since StartRunner takes empty to mean that no capture
  // is wanted.
  return Demo(work, capture.empty() ? capture : fs::absolute(capture, ec).string()).Run();
}

}  // namespace qelhost
