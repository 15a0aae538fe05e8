/*
 * Sets up one end-to-end run in its own temporary folder and takes it down again. Callers start
 * the simulator, write the config and then start the runner; the status is then asked over the
 * same control socket path that the config names. Printing a figure is separate and needs no site.
 */
#include "bench/bench_site.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "host/compact_json.h"
#include "runner/control_client.h"

BenchSite::BenchSite() {
  // Under $TMPDIR when set: a tmpfs there shows what the disk's syncs cost.
  std::string pattern = (std::filesystem::temp_directory_path() / "qelhost-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards the pattern holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  bench_ = std::make_unique<qelhost::SimBench>(dir_);
}

// The runner stops first and the folder goes last, since both use it until then. The error_code
// form keeps a failed removal from throwing out of the destructor.
BenchSite::~BenchSite() {
  StopRunner();
  bench_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void BenchSite::StartSimulator(int count) {
  // The shared bench serves kFirstAddress itself; the others come as extras.
  std::vector<std::string> extra;
  // A count of 3 adds kFirstAddress + 1 and + 2; a count of 1 adds none.
  for (int a = kFirstAddress + 1; a < kFirstAddress + count; ++a)
    extra.insert(extra.end(), {"--address", std::to_string(a)});
  bench_->StartSimulator(DOORTAVO_SIM_EXE_PATH, false, extra);
}

void BenchSite::WriteConfig(const std::vector<int>& door_addresses, int reply_timeout_ms, int offline_poll_interval_s,
                            int poll_interval_ms) {
  Json::Value config(Json::objectValue);
  config["data_dir"] = bench_->data_dir();
  config["plugins"].append(DOORTAVO_SO_PATH);
  config["control_socket"] = bench_->runner_socket();
  config["poll_interval_ms"] = poll_interval_ms;
  config["reply_timeout_ms"] = reply_timeout_ms;
  config["offline_poll_interval_s"] = offline_poll_interval_s;
  Json::Value port(Json::objectValue);
  port["device"] = bench_->link();
  for (std::size_t i = 0; i < door_addresses.size(); ++i) {
    Json::Value device(Json::objectValue);
    device["type"] = "doortavo";
    device["data_id"] = static_cast<Json::UInt>(i + 1);
    device["settings"]["appSetting"]["doorId"] = door_addresses[i];
    device["settings"]["appSetting"]["diId"] = 1;
    port["devices"].append(device);
  }
  // Appended only once its devices are filled in: the config holds its own copy, which later
  // changes to port would not reach.
  config["ports"].append(port);
  config["digital_inputs"]["0"] = 0;
  std::ofstream out(bench_->config_file());
  out << CompactJson(config) << "\n";
}

void BenchSite::StartRunner(const std::vector<std::string>& extra) {
  runner_ = bench_->StartRunner(QELHOST_EXE_PATH, extra);
}

void BenchSite::StopRunner() {
  // Lets the destructor follow an explicit stop, or a run that never started a runner.
  if (!runner_) return;
  runner_->Signal(SIGTERM);
  int status = 0;
  runner_->Wait(10000, status);
  runner_.reset();
}

Json::Value BenchSite::Status() const { return qelhost::ControlStatus(bench_->runner_socket(), 30000); }

void Report(const std::string& name, double value, const std::string& unit) {
  std::printf("%s: %.4g %s\n", name.c_str(), value, unit.c_str());
  std::fflush(stdout);
  if (const char* path = std::getenv("QEL_BENCH_JSON")) {
    Json::Value line(Json::objectValue);
    line["name"] = name;
    line["value"] = value;
    line["unit"] = unit;
    // The temporary stream closes at the end of the statement, so each figure is written out
    // before the next.
    std::ofstream(path, std::ios::app) << CompactJson(line) << "\n";
  }
}
