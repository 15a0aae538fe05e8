// The uplink against Debian's mosquitto on loopback, each figure beside a
// reference taken in the same run:
//   - a swipe stored through the store (whose commit wakes the uplink, as
//     the runner wires it) to its message received (median, p99), against
//     the client library alone publishing the same payload to the same
//     subscriber; and a row written by another process, which the uplink
//     finds at its poll;
//   - a backlog of 100,000 events drained, against the same client library
//     publishing the same payloads in a tight loop (events/s, ratio);
//   - the uplink process's CPU idle (against the 0.5 % target) and draining
//     (per 1000 events, against the tight loop's), its peak memory against
//     Debian's mosquitto_sub connected and idle.
// The uplink runs in a process of its own (uplink_child), so its CPU and
// memory are its own.
//   uplink_bench [EVENTS [latency|polled|drain|idle]]
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <json/value.h>

#include "bench/bench_site.h"
#include "demo/subprocess.h"
#include "door/event/hxwpa31_event_mapping.h"
#include "host/compact_json.h"
#include "store/database.h"
#include "store/transaction.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_recorder.h"
#include "tests/support/sql_file.h"
#include "uplink/ack_file.h"
#include "uplink/event_outbox.h"
#include "uplink/uplink.h"
#include "uplink/uplink_config.h"
#include "uplink/uplink_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kSite[] = "bench";
constexpr int kRuns = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

std::string Range(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "(range %.2f to %.2f)", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

// The time `needle` reached the recorder after message number `before`.
Clock::time_point Arrival(const MqttRecorder& recorder, std::size_t before, const std::string& needle) {
  Clock::time_point at{};
  recorder.WaitFor(
      [&] {
        const auto messages = recorder.Messages();
        for (std::size_t k = before; k < messages.size(); ++k) {
          if (messages[k].payload.find(needle) != std::string::npos) {
            at = messages[k].at;
            return true;
          }
        }
        return false;
      },
      10000);
  return at;
}

// CPU seconds (user + system) and peak RSS (KiB) of a process.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
double OwnCpuSeconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class Bench {
 public:
  Bench() {
    char pattern[] = "/tmp/uplink-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    db_path_ = dir_ + "/QelDevice.db";
    std::ofstream(db_path_).close();
    db_ = std::make_unique<SqlFile>(db_path_);
    // As the runner makes it: WAL, every commit synced.
    db_->Exec("PRAGMA journal_mode=WAL");
    db_->Exec("PRAGMA synchronous=FULL");
    db_->Exec(store::object_traits<hxwpa31_event>::create_statement);
    broker_ = std::make_unique<MqttBroker>(dir_);
    broker_->Start();
    Json::Value j(Json::objectValue);
    j["host"] = "127.0.0.1";
    j["port"] = broker_->port();
    j["site"] = kSite;
    j["backlog_rate"] = 0;
    std::ofstream(dir_ + "/uplink.json") << CompactJson(j);
    config_ = j;
  }
  ~Bench() {
    child_.reset();
    broker_.reset();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::int64_t Insert(unsigned door) {
    db_->Exec("INSERT INTO \"hxwpa31_event\" VALUES (NULL, " + std::to_string(door) +
              ", '2024-03-05 14:07:00', 5, 0, '1234567', '正常打卡')");
    return sqlite3_last_insert_rowid(db_->handle());
  }
  void InsertMany(int count) {
    db_->Exec("BEGIN");
    for (int i = 0; i < count; ++i) Insert(17 + i % 10);
    db_->Exec("COMMIT");
  }
  std::int64_t MaxId() { return std::stoll(db_->Scalar("SELECT coalesce(max(id), 0) FROM hxwpa31_event").value()); }

  void StartUplink(bool from_scratch) {
    if (from_scratch) std::filesystem::remove(dir_ + "/uplink.acked");
    child_ = std::make_unique<qelhost::Subprocess>(
        std::vector<std::string>{UPLINK_CHILD_EXE, dir_ + "/uplink.json", db_path_, dir_ + "/uplink.acked"},
        dir_ + "/uplink.log");
    std::string line;
    child_->ReadLine(line, 10000);
  }
  void StopUplink() {
    child_->Signal(SIGTERM);
    int status;
    child_->Wait(20000, status);
    child_.reset();
  }
  std::int64_t Acked() { return uplink::ReadAckedId(dir_ + "/uplink.acked"); }
  const Json::Value& UplinkConfig() const { return config_; }
  std::string AckFile() const { return dir_ + "/uplink.acked"; }
  pid_t uplink_pid() const { return child_->pid(); }
  int port() const { return broker_->port(); }
  const std::string& db_path() const { return db_path_; }

 private:
  std::string dir_, db_path_;
  Json::Value config_;
  std::unique_ptr<SqlFile> db_;
  std::unique_ptr<MqttBroker> broker_;
  std::unique_ptr<qelhost::Subprocess> child_;
};

// A swipe saved as a door saves it, through the store, with the commit
// waking the uplink in this process as the runner wires it, to its message
// at a subscriber; beside the same payload published by the client library
// alone to the same subscriber, alternating sample by sample.
void Latency(Bench& bench) {
  // A clean session: once it goes, the broker must not keep the drain's
  // messages for it.
  MqttRecorder recorder(bench.port(), "qelhost/#", "bench-latency", "", false);
  recorder.WaitFor([&] { return recorder.subscriptions() > 0; }, 10000);
  uplink::Uplink link(uplink::ParseUplinkConfig(bench.UplinkConfig()), bench.db_path(), bench.AckFile(), {}, {});
  store::database::set_commit_report([&link](const std::string&) { link.Wake(); });
  link.Start();
  recorder.WaitFor([&] { return recorder.Last("qelhost/bench/status") == "online"; }, 10000);
  mosquitto* raw = mosquitto_new("bench-raw-latency", true, nullptr);
  mosquitto_connect(raw, "127.0.0.1", bench.port(), 30);
  mosquitto_loop_start(raw);
  store::database db(bench.db_path());
  std::vector<double> run_median, run_p99, raw_median, raw_p99, run_commit;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> latency, reference, commit;
    for (int i = 0; i < 100; ++i) {
      std::size_t before = recorder.Messages().size();
      const Clock::time_point begun = Clock::now();
      std::int64_t id = 0;
      {
        store::transaction t(db.begin());
        db.execute(
            "INSERT INTO \"hxwpa31_event\" VALUES (NULL, 17, '2024-03-05 14:07:00', 5, 0, '1234567', '正常打卡')");
        id = db.connection().getLastInsertRowid();
        t.commit();
      }
      // Stored once the commit is done: its sync is the store's, timed apart.
      Clock::time_point t0 = Clock::now();
      commit.push_back(Seconds(t0 - begun) * 1000);
      latency.push_back(Seconds(Arrival(recorder, before, "\"id\":" + std::to_string(id) + ",") - t0) * 1000);
      const std::string payload = "{\"raw\":" + std::to_string(run * 1000 + i) + ",\"id\":0}";
      before = recorder.Messages().size();
      t0 = Clock::now();
      mosquitto_publish(raw, nullptr, "qelhost/bench/raw", static_cast<int>(payload.size()), payload.data(), 1, false);
      reference.push_back(Seconds(Arrival(recorder, before, payload) - t0) * 1000);
      // Swipes come at no fixed phase of the uplink's poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + (i * 37) % 53));
    }
    run_median.push_back(Median(latency));
    run_p99.push_back(Quantile(latency, 0.99));
    raw_median.push_back(Median(reference));
    raw_p99.push_back(Quantile(reference, 0.99));
    run_commit.push_back(Median(commit));
    std::printf(
        "  run %d: stored to received median %.2f ms, p99 %.2f ms; client library alone median %.2f ms, "
        "p99 %.2f ms; the commit itself median %.2f ms, p99 %.2f ms\n",
        run + 1, run_median.back(), run_p99.back(), raw_median.back(), raw_p99.back(), Median(commit),
        Quantile(commit, 0.99));
  }
  mosquitto_disconnect(raw);
  mosquitto_loop_stop(raw, false);
  mosquitto_destroy(raw);
  link.Stop();
  store::database::set_commit_report(nullptr);
  std::printf("  medians of %d runs %s, p99 %s; client library alone %s, p99 %s\n", kRuns, Range(run_median).c_str(),
              Range(run_p99).c_str(), Range(raw_median).c_str(), Range(raw_p99).c_str());
  Report("uplink_latency_median", Median(run_median), "ms");
  Report("uplink_latency_p99", Median(run_p99), "ms (target <= 10)");
  Report("uplink_raw_client_latency_median", Median(raw_median), "ms");
  Report("uplink_raw_client_latency_p99", Median(raw_p99), "ms");
  Report("uplink_latency_median_vs_raw_client", Median(run_median) / Median(raw_median), "ratio");
  Report("uplink_latency_p99_vs_target", Median(run_p99) / 10.0, "ratio");
  Report("uplink_store_commit_median", Median(run_commit), "ms (before the stored time, not in it)");
}

// A row written by another process (here the bench, the uplink in its own):
// found at the uplink's poll of SQLite's data version.
void PolledLatency(Bench& bench) {
  MqttRecorder recorder(bench.port(), "qelhost/#", "bench-latency", "", false);
  recorder.WaitFor([&] { return recorder.subscriptions() > 0; }, 10000);
  bench.StartUplink(false);
  recorder.WaitFor([&] { return recorder.Last("qelhost/bench/status") == "online"; }, 10000);
  std::vector<double> run_median, run_p99;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> latency;
    for (int i = 0; i < 50; ++i) {
      const std::size_t before = recorder.Messages().size();
      const Clock::time_point t0 = Clock::now();
      const std::int64_t id = bench.Insert(17);
      latency.push_back(Seconds(Arrival(recorder, before, "\"id\":" + std::to_string(id) + ",") - t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(7 + (i * 37) % 53));
    }
    run_median.push_back(Median(latency));
    run_p99.push_back(Quantile(latency, 0.99));
    std::printf("  run %d: written by another process to received median %.1f ms, p99 %.1f ms\n", run + 1,
                run_median.back(), run_p99.back());
  }
  bench.StopUplink();
  std::printf("  medians of %d runs %s, p99 %s\n", kRuns, Range(run_median).c_str(), Range(run_p99).c_str());
  Report("uplink_polled_latency_median", Median(run_median), "ms");
  Report("uplink_polled_latency_p99", Median(run_p99), "ms");
}

// The same payloads through libmosquitto in a tight loop, QoS 1, the same
// inflight bound, until every one is acknowledged: events/s and CPU s.
struct RawResult {
  double rate, cpu_s;
};
RawResult RawLoop(int port, const std::vector<std::pair<std::string, std::string>>& messages) {
  struct State {
    std::atomic<std::size_t> acked{0};
  } state;
  mosquitto* m = mosquitto_new("bench-raw", false, &state);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(m, 100);
  mosquitto_publish_callback_set(m, [](mosquitto*, void* s, int) { ++static_cast<State*>(s)->acked; });
  std::atomic<bool> connected{false};
  mosquitto_user_data_set(m, &state);
  mosquitto_connect(m, "127.0.0.1", port, 30);
  mosquitto_loop_start(m);
  (void)connected;
  const double cpu0 = OwnCpuSeconds();
  const Clock::time_point t0 = Clock::now();
  for (const auto& msg : messages) {
    mosquitto_publish(m, nullptr, msg.first.c_str(), static_cast<int>(msg.second.size()), msg.second.data(), 1, false);
  }
  while (state.acked < messages.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = Seconds(Clock::now() - t0);
  const double cpu = OwnCpuSeconds() - cpu0;
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return {static_cast<double>(messages.size()) / seconds, cpu};
}

void Drain(Bench& bench, int events) {
  bench.InsertMany(events);
  const std::int64_t max_id = bench.MaxId();
  std::vector<std::pair<std::string, std::string>> messages;
  {
    uplink::EventOutbox outbox(bench.db_path());
    for (const uplink::StoredEvent& row : outbox.After(max_id - events, events)) {
      messages.emplace_back(uplink::DoorTopic("qelhost", kSite, row.data_id, "event"),
                            CompactJson(uplink::EventJson(row, kSite)));
    }
  }
  std::vector<double> ratios, uplink_rates, raw_rates, uplink_cpu, raw_cpu;
  long peak_kib = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Alternating, so a change of the machine's load falls on both.
    const RawResult raw = RawLoop(bench.port(), messages);
    // The uplink resends from the start of these events: its ack file set
    // just below them.
    uplink::WriteAckedId(std::filesystem::path(bench.db_path()).parent_path().string() + "/uplink.acked",
                         max_id - events);
    // Timed by the acknowledged id's file, which follows every 1000
    // acknowledgements: from its first move to the last thousand, so the
    // process's start and connection are left out as the tight loop's are.
    const std::int64_t start_id = max_id - events;
    bench.StartUplink(false);
    std::int64_t first = start_id;
    Clock::time_point t0{};
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(10);
    while ((first = bench.Acked()) == start_id && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t0 = Clock::now();
    std::int64_t last = first;
    while ((last = bench.Acked()) < max_id - 999 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = Seconds(Clock::now() - t0);
    const double cpu = CpuSeconds(bench.uplink_pid());
    peak_kib = std::max(peak_kib, PeakRssKiB(bench.uplink_pid()));
    bench.StopUplink();
    const double rate = static_cast<double>(last - first) / seconds;
    uplink_rates.push_back(rate);
    raw_rates.push_back(raw.rate);
    ratios.push_back(rate / raw.rate);
    uplink_cpu.push_back(cpu / events * 1000);
    raw_cpu.push_back(raw.cpu_s / events * 1000);
    std::printf(
        "  run %d: uplink %.0f events/s, tight loop %.0f events/s (%.2f); CPU per 1000 events %.3f s vs %.3f s\n",
        run + 1, rate, raw.rate, ratios.back(), uplink_cpu.back(), raw_cpu.back());
  }
  std::printf("  drain ratio range %.2f to %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  Report("uplink_drain_rate", Median(uplink_rates), "events/s");
  Report("uplink_drain_raw_client_rate", Median(raw_rates), "events/s");
  Report("uplink_drain_vs_raw_client", Median(ratios), "ratio (target >= 0.8)");
  Report("uplink_drain_cpu_per_1000", Median(uplink_cpu), "s");
  Report("uplink_drain_raw_cpu_per_1000", Median(raw_cpu), "s");
  Report("uplink_drain_cpu_vs_raw_client", Median(uplink_cpu) / Median(raw_cpu), "ratio");
  Report("uplink_drain_peak_rss", static_cast<double>(peak_kib), "KiB");
}

void Idle(Bench& bench) {
  bench.StartUplink(false);
  qelhost::WaitFor([&] { return bench.Acked() == bench.MaxId(); }, 60000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settled: nothing left in flight
  std::vector<double> shares;
  for (int run = 0; run < kRuns; ++run) {
    const double cpu0 = CpuSeconds(bench.uplink_pid());
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    shares.push_back((CpuSeconds(bench.uplink_pid()) - cpu0) / Seconds(Clock::now() - t0) * 100);
    std::printf("  run %d: idle CPU %.3f %% of a core\n", run + 1, shares.back());
  }
  const long rss = PeakRssKiB(bench.uplink_pid());
  qelhost::Subprocess sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(bench.port()), "-t",
                           "nothing/here", "-q", "1"},
                          "/dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long sub_rss = PeakRssKiB(sub.pid());
  bench.StopUplink();
  Report("uplink_idle_cpu", Median(shares), "% of a core (target < 0.5)");
  Report("uplink_idle_cpu_vs_target", Median(shares) / 0.5, "ratio");
  Report("uplink_idle_peak_rss", static_cast<double>(rss), "KiB");
  Report("mosquitto_sub_idle_peak_rss", static_cast<double>(sub_rss), "KiB");
  Report("uplink_idle_rss_vs_mosquitto_sub", static_cast<double>(rss) / static_cast<double>(sub_rss), "ratio");
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (!MqttBroker::Available()) {
    std::printf("uplink_bench: mosquitto is not installed; skipped\n");
    return 0;
  }
  // A second argument picks one part: latency, polled, drain or idle.
  const std::string only = argc > 2 ? argv[2] : "";
  Bench bench;
  if (only.empty() || only == "latency") {
    std::printf("uplink: stored to received, %d runs of 100 swipes\n", kRuns);
    Latency(bench);
  }
  if (only.empty() || only == "polled") {
    std::printf("uplink: written by another process to received, %d runs of 50 rows\n", kRuns);
    PolledLatency(bench);
  }
  if (only.empty() || only == "drain") {
    std::printf("uplink: backlog of %d events drained, %d runs against the tight loop\n", events, kRuns);
    Drain(bench, events);
  }
  if (only.empty() || only == "idle") {
    std::printf("uplink: idle, %d runs of 10 s\n", kRuns);
    Idle(bench);
  }
  return 0;
}
