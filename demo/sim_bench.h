#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "demo/subprocess.h"
#include "device_types/door/event_reader.h"

namespace qelhost {

// The one door of the bench: its data id and the controller's bus address,
// and the simulated controller's clock at start (far from the unit's, so the
// clock setting shows).
constexpr unsigned int kBenchDataId = 17;
constexpr int kBenchDoorAddress = 5;
constexpr char kBenchSimClockStart[] = "2020-01-01 00:00:00";

// How `qelhost demo` and the end-to-end tests set up: in one work folder, a
// doortavo-sim on a pseudo-terminal, the configuration of a runner that
// drives the real doortavo.so against it, and the runner itself.
//
// With a `user`, the simulator and the runner run as that user, as the
// service runs as its own: root passes checks that user meets (an exclusive
// port, file modes, the data folder's owner). What root made in the folder
// is then handed to the user before each of them starts.
class SimBench {
 public:
  // `dir` is an absolute path to an existing folder.
  explicit SimBench(std::string dir, std::optional<ProcessUser> user = std::nullopt);

  const std::string& dir() const { return dir_; }
  const std::optional<ProcessUser>& user() const { return user_; }
  std::string link() const { return dir_ + "/ttyDOOR"; }
  std::string sim_socket() const { return dir_ + "/sim.sock"; }
  std::string runner_socket() const { return dir_ + "/qelhost.sock"; }
  std::string config_file() const { return dir_ + "/qelhost.json"; }
  std::string data_dir() const { return dir_ + "/var"; }
  std::string runner_log() const { return dir_ + "/runner.log"; }
  std::string sim_log() const { return dir_ + "/sim.log"; }

  // Starts `program` (doortavo-sim) at kBenchDoorAddress with its standard
  // error in sim.log and returns the line it prints once it serves. Throws
  // std::runtime_error when it is missing or does not start.
  // `extra` goes on its command line (e.g. "--address", "6" for a second
  // controller on the line).
  std::string StartSimulator(const std::string& program, bool verbose, const std::vector<std::string>& extra = {});
  // Asks it to quit (ends it when it does not answer) and waits for it.
  void StopSimulator();

  // Writes qelhost.json: the door on the simulator's link, the control
  // socket, and digital input 0 (the door contact) at `door_contact`.
  // `capture`, when not empty, is the port's pcap capture file.
  void WriteConfig(const std::string& plugin, int poll_interval_ms, int door_contact,
                   const std::string& capture = "") const;

  // Starts `qelhost run --config qelhost.json EXTRA...` (`qelhost` is the
  // program) with its standard error in runner.log and waits until its
  // control socket answers. Throws std::runtime_error when it does not.
  std::unique_ptr<Subprocess> StartRunner(const std::string& qelhost, const std::vector<std::string>& extra) const;
  // True once the runner's control socket answers status within `timeout_ms`.
  bool WaitForRunner(int timeout_ms) const;

  // Gives `path`, and everything under it, that root owns to the user
  // (nothing without one); a link itself, never what it points to. Throws
  // std::runtime_error when that fails.
  void HandOver(const std::string& path) const;

  // One request line to the simulator; its JSON reply.
  Json::Value Sim(const std::string& line) const;
  // The rows of the runner's event table.
  std::vector<StoredEvent> Events() const;

 private:
  const std::string dir_;
  const std::optional<ProcessUser> user_;
  std::unique_ptr<Subprocess> sim_;
};

}  // namespace qelhost
