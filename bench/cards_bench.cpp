// Card syncs end to end: the runner with the real doortavo.so against
// doortavo-sim on a pty, cards sent through the ledger's sync as an
// operator's `qelhost cards sync` sends them.
//
// Cards a minute on one line, against the limit the request's pauses and
// bytes set (the door type's own figures: three 150 ms pauses and 44 bytes
// at 11 bits a byte and 9600 baud, 500.4 ms a card). A pty carries bytes in
// no time, so each run's time per card is also given with the bytes' time
// on a real line added, and that projection is judged: at least 0.9 of the
// limit over every run. Then how long a swipe waits to be stored while a
// sync keeps the line busy, beside the same swipe on an idle line.
//
//   cards_bench           5 runs of 60 cards, 5 swipes each way (a few minutes)
//   cards_bench --full    2,000 cards for two doors on one line and one door
//                         on another, side by side, then a changed file of
//                         170 changes (about 35 minutes)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_site.h"
#include "bench/results.h"
#include "bench/sections.h"
#include "device_types/device_types.h"
#include "host/compact_json.h"
#include "runner/control_client.h"
#include "tests/support/card_lines.h"

namespace {

using Clock = std::chrono::steady_clock;
using card_lines::CardLines;

constexpr char kEndDate[] = "2030-12-31";
constexpr double kBitsPerByte = 11;  // start, 8 data, parity, stop
constexpr double kBaud = 9600;
constexpr int kRuns = 5;
constexpr int kCardsPerRun = 60;
constexpr int kSwipes = 5;
// The runner's default round interval, and the one a sync brings in.
constexpr int kPollIntervalMs = 1000;
constexpr double kBusyPollIntervalS = 5.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A fresh folder with the simulators and a runner driving them; removed at
// the end.
class Site {
 public:
  explicit Site(std::vector<std::vector<card_lines::Door>> lines) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelhost-cards-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    bench_ = std::make_unique<qelhost::SimBench>(dir_);
    lines_ = std::make_unique<CardLines>(*bench_, std::move(lines));
    lines_->StartSimulators(DOORTAVO_SIM_EXE_PATH);
    lines_->Write(lines_->Config(DOORTAVO_SO_PATH, kPollIntervalMs));
    runner_ = bench_->StartRunner(QELHOST_EXE_PATH, {});
  }
  ~Site() {
    runner_.reset();
    lines_.reset();
    bench_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  CardLines& lines() { return *lines_; }
  qelhost::SimBench& bench() { return *bench_; }

  Json::Value Request(const std::string& cmd, Json::Value request = Json::Value(Json::objectValue)) {
    request["cmd"] = cmd;
    const Json::Value reply = lines_->Request(request);
    if (!reply["ok"].asBool()) throw std::runtime_error(cmd + ": " + CompactJson(reply));
    return reply;
  }

  void Import(std::int64_t first_id, int count) {
    Json::Value request(Json::objectValue);
    request["text"] = card_lines::CsvFile(card_lines::NumberedCards(first_id, count, kEndDate));
    request["format"] = "csv";
    Request("cards.import", request);
  }

  // Drains the runner's output while waiting, as the tests do.
  bool Until(const std::function<bool()>& condition, int timeout_ms) {
    return qelhost::WaitFor(
        [&] {
          runner_->DrainOutput();
          return condition();
        },
        timeout_ms);
  }

  // Seconds from the swipe's arrival on the controller to its row.
  double SwipeToStored(unsigned int data_id, unsigned int card) {
    const Clock::time_point swiped = Clock::now();
    if (!lines_->Sim(data_id, "swipe 0 " + std::to_string(card))["ok"].asBool()) {
      throw std::runtime_error("the simulator did not take a swipe");
    }
    const bool stored = Until(
        [&] {
          for (const qelhost::StoredEvent& r : bench_->Events()) {
            if (r.CardNo == std::to_string(card)) return true;
          }
          return false;
        },
        60000);
    if (!stored) throw std::runtime_error("swipe " + std::to_string(card) + " was not stored");
    return Seconds(Clock::now() - swiped);
  }

 private:
  std::string dir_;
  std::unique_ptr<qelhost::SimBench> bench_;
  std::unique_ptr<CardLines> lines_;
  std::unique_ptr<qelhost::Subprocess> runner_;
};

std::string Range(const std::vector<double>& v, const std::string& unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f to %.1f", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return unit.empty() ? text : text + (" " + unit);
}

struct Limit {
  double pauses_ms = 0;
  double wire_ms = 0;
  double card_ms() const { return pauses_ms + wire_ms; }
  double per_minute() const { return 60000.0 / card_ms(); }
};

Limit CardLimit() {
  const qelhost::DeviceType* door = qelhost::FindDeviceType("doortavo");
  if (door == nullptr || door->Cards() == nullptr) throw std::runtime_error("the door type has no card requests");
  const qelhost::CardRequests& cards = *door->Cards();
  Limit limit;
  limit.pauses_ms = cards.AddRequestPausesMs();
  limit.wire_ms = static_cast<double>(cards.AddRequestBytes()) * kBitsPerByte * 1000.0 / kBaud;
  std::printf(
      "limit of one line: %d ms of pauses + %zu bytes x %.0f bits / %.0f baud = %.0f + %.1f = %.1f ms a card"
      " = %.1f cards a minute\n",
      cards.AddRequestPausesMs(), cards.AddRequestBytes(), kBitsPerByte, kBaud, limit.pauses_ms, limit.wire_ms,
      limit.card_ms(), limit.per_minute());
  return limit;
}

void RateAndSwipes(Results& results, const Limit& limit) {
  Site site({{{1, qelhost::kBenchDoorAddress, 1}}});
  // Cards a minute, one run at a time.
  std::vector<double> on_pty, projected;
  for (int run = 0; run < kRuns; ++run) {
    site.Import(1000000 + run * 1000, kCardsPerRun);
    const Clock::time_point start = Clock::now();
    site.Request("cards.sync");
    if (!site.Until([&] { return !site.lines().SyncRunning(); }, kCardsPerRun * 2000 + 60000)) {
      throw std::runtime_error("sync run " + std::to_string(run) + " did not end");
    }
    const double card_ms = Seconds(Clock::now() - start) * 1000.0 / kCardsPerRun;
    on_pty.push_back(60000.0 / card_ms);
    projected.push_back(60000.0 / (card_ms + limit.wire_ms));
    std::printf("  run %d: %d cards, %.1f ms a card on the pty\n", run + 1, kCardsPerRun, card_ms);
  }
  const std::string runs = std::to_string(kRuns) + " runs of " + std::to_string(kCardsPerRun) + " cards";
  results.Add("cards", "cards a minute on the pty, median of " + runs + " (" + Range(on_pty) + ")", Median(on_pty),
              "cards/min", "the pauses alone", 60000.0 / limit.pauses_ms);
  results.Add("cards", "cards a minute at 9600 baud (pty + bytes' time), median (" + Range(projected) + ")",
              Median(projected), "cards/min", "limit: pauses and bytes", limit.per_minute());
  results.Add("cards", "cards a minute at 9600 baud, slowest of the " + runs,
              *std::min_element(projected.begin(), projected.end()), "cards/min", "limit: pauses and bytes",
              limit.per_minute(), Target::RatioAtLeast(0.9));

  // A swipe while cards go out, beside one on an idle line.
  std::vector<double> idle, busy;
  for (int i = 0; i < kSwipes; ++i) idle.push_back(site.SwipeToStored(1, 3000000 + static_cast<unsigned>(i)));
  constexpr int kBusyCards = 120;
  site.Import(2000000, kBusyCards);
  site.Request("cards.sync");
  for (int i = 0; i < kSwipes; ++i) {
    // Land at a different moment of the round each time.
    const int sent = site.lines().Sim(1, "state")["card_requests"].asInt();
    site.Until([&] { return site.lines().Sim(1, "state")["card_requests"].asInt() >= sent + 1 + i; }, 60000);
    if (!site.lines().SyncRunning()) throw std::runtime_error("the sync ended before swipe " + std::to_string(i));
    busy.push_back(site.SwipeToStored(1, 3100000 + static_cast<unsigned>(i)));
  }
  const double idle_worst = *std::max_element(idle.begin(), idle.end());
  const std::string swipes = std::to_string(kSwipes) + " swipes";
  results.Add("cards", "swipe to stored during a sync, median of " + swipes + " (" + Range(busy, "s") + ")",
              Median(busy), "s", "on an idle line (" + Range(idle, "s") + ")", Median(idle));
  // During a sync a round is due every busy interval, and the poll waits for
  // the card on the line at most.
  results.Add("cards", "swipe to stored during a sync, slowest of " + swipes,
              *std::max_element(busy.begin(), busy.end()), "s", "slowest idle + busy round interval + one card",
              idle_worst + kBusyPollIntervalS + limit.card_ms() / 1000.0, Target::RatioAtMost(1.0));
}

// Doors 1 to 3 whose controller's list is not the ledger's, or not `cards`
// long.
double Differing(Site& site, std::size_t cards) {
  double differing = 0;
  for (unsigned int door = 1; door <= 3; ++door) {
    const card_lines::CardList wanted = site.lines().WantedCards(door);
    differing += site.lines().SimCards(door) == wanted && wanted.size() == cards ? 0 : 1;
  }
  return differing;
}

// 2,000 cards for doors 1 and 2 on one line and door 3 on another: each
// line's cards a minute, and every controller's list against the ledger;
// then a changed file, of which only the changes are sent.
void FullSize(Results& results, const Limit& limit) {
  constexpr int kCards = 2000;
  Site site({{{1, qelhost::kBenchDoorAddress, 1}, {2, qelhost::kBenchDoorAddress + 1, 2}},
             {{3, qelhost::kBenchDoorAddress, 3}}});
  site.Import(1000000, kCards);
  const Clock::time_point start = Clock::now();
  site.Request("cards.sync");
  // A door's run has ended once the progress says so or leaves it out.
  std::map<unsigned int, double> ended;
  std::map<unsigned int, bool> seen;
  site.Until(
      [&] {
        std::map<unsigned int, bool> listed;
        const Json::Value progress = site.Request("cards.progress");
        for (const Json::Value& d : progress["doors"]) {
          listed[d["data_id"].asUInt()] = d["running"].asBool();
        }
        for (unsigned int id = 1; id <= 3; ++id) {
          const auto it = listed.find(id);
          if (it != listed.end() && it->second) seen[id] = true;
          const bool over = it == listed.end() ? seen.count(id) > 0 : !it->second;
          if (over && !ended.count(id)) ended[id] = Seconds(Clock::now() - start);
        }
        return ended.size() == 3;
      },
      3 * 3600 * 1000);
  if (ended.size() != 3) throw std::runtime_error("the full-size sync did not end");
  const double line_a_ms = std::max(ended[1], ended[2]) * 1000.0 / (2 * kCards);
  const double line_b_ms = ended[3] * 1000.0 / kCards;
  results.Add("cards", "2,000 cards x 2 doors on one line: cards a minute at 9600 baud (pty + bytes' time)",
              60000.0 / (line_a_ms + limit.wire_ms), "cards/min", "limit: pauses and bytes", limit.per_minute(),
              Target::RatioAtLeast(0.9));
  results.Add("cards", "2,000 cards x 1 door on the other line, alongside: the same",
              60000.0 / (line_b_ms + limit.wire_ms), "cards/min", "limit: pauses and bytes", limit.per_minute(),
              Target::RatioAtLeast(0.9));
  results.Add("cards", "controllers whose list differs from the ledger's", Differing(site, kCards), "doors", "none", 0,
              Target::FigureAtMost(0));

  // Then a changed file, the whole list again (--replace): the first 50
  // cards gone, the next 20 with a new end date, 100 new ones. Only those
  // 170 changes may reach each controller.
  constexpr int kRemoved = 50, kRedated = 20, kAdded = 100;
  std::map<unsigned int, int> before;
  for (unsigned int door = 1; door <= 3; ++door)
    before[door] = site.lines().Sim(door, "state")["card_requests"].asInt();
  std::vector<card_lines::ImportRow> rows = card_lines::NumberedCards(1000000 + kRemoved, kCards - kRemoved, kEndDate);
  for (int i = 0; i < kRedated; ++i) rows[static_cast<std::size_t>(i)].end_date = "2031-06-30";
  for (const card_lines::ImportRow& row : card_lines::NumberedCards(1000000 + kCards, kAdded, kEndDate)) {
    rows.push_back(row);
  }
  Json::Value request(Json::objectValue);
  request["text"] = card_lines::CsvFile(rows);
  request["format"] = "csv";
  request["replace"] = true;
  site.Request("cards.import", request);
  site.Request("cards.sync");
  if (!site.Until([&] { return !site.lines().SyncRunning(); }, 3600 * 1000)) {
    throw std::runtime_error("the changed file's sync did not end");
  }
  int most = 0;
  for (unsigned int door = 1; door <= 3; ++door) {
    most = std::max(most, site.lines().Sim(door, "state")["card_requests"].asInt() - before[door]);
  }
  results.Add("cards", "changed file (100 added, 50 removed, 20 new end dates): requests to the busiest controller",
              most, "requests", "the file's changes", kRemoved + kRedated + kAdded, Target::RatioAtMost(1.0));
  results.Add("cards", "controllers whose list then differs from the ledger's",
              Differing(site, kCards - kRemoved + kAdded), "doors", "none", 0, Target::FigureAtMost(0));
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc > 1 && std::string(argv[1]) == "--full";
  try {
    Results results;
    const Limit limit = CardLimit();
    if (full) {
      FullSize(results, limit);
    } else {
      RateAndSwipes(results, limit);
    }
    results.PrintTable(std::cout);
    for (const ResultRow& row : results.rows()) {
      Report(row.name, row.figure, row.unit);
      if (row.ratio()) Report(row.name + ", ratio to " + row.reference_name, *row.ratio(), "x");
    }
    bool met = true;
    for (const ResultRow& row : results.rows()) met = met && row.met.value_or(true);
    return met ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cards_bench: %s\n", e.what());
    return 1;
  }
}
