/*
 * Runs several simulated door lines against one runner. The constructor checks each line and makes
 * a bench for every one after the first; StartSimulators then launches a simulator per bench, and
 * Config collects the benches' links into the configuration that Write stores. Calls about one
 * controller find their bench and bus address through BenchOf, while runner requests all use the
 * first bench's socket. SimCards and WantedCards return the same map type, so a controller's list
 * compares directly with the ledger's.
 */
#include "tests/support/card_lines.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "host/compact_json.h"
#include "runner/control_client.h"

namespace card_lines {

std::vector<ImportRow> NumberedCards(std::int64_t first_id, int count, const std::string& end_date) {
  std::vector<ImportRow> rows;
  for (int i = 0; i < count; ++i) {
    const std::int64_t id = first_id + i;
    char number[16];
    // Id 42 becomes "0000000042"; the buffer holds up to 15 characters and the terminator, and
    // snprintf would cut off anything longer.
    std::snprintf(number, sizeof number, "%010lld", static_cast<long long>(id));
    rows.push_back({id, number, end_date, "all"});
  }
  return rows;
}

std::string CsvFile(const std::vector<ImportRow>& rows) {
  std::string text = "card_id,card_number,end_date,doors\n";
  for (const ImportRow& r : rows) {
    // Fields go in unquoted, so none may hold a comma, quote or line break; a door list such as
    // 17;18 stays one field.
    text += std::to_string(r.card_id) + "," + r.number + "," + r.end_date + "," + r.doors + "\n";
  }
  return text;
}

CardLines::CardLines(qelhost::SimBench& first, std::vector<std::vector<Door>> lines)
    : first_(first), lines_(std::move(lines)) {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    bool served = false;
    for (const Door& d : lines_[i]) served = served || d.address == qelhost::kBenchDoorAddress;
    if (!served) {
      throw std::invalid_argument("line " + std::to_string(i) + " has no door at address " +
                                  std::to_string(qelhost::kBenchDoorAddress));
    }
    if (i == 0) continue;
    const std::string dir = first_.dir() + "/line" + std::to_string(i);
    std::filesystem::create_directories(dir);
    more_.push_back(std::make_unique<qelhost::SimBench>(dir, first_.user()));
  }
}

CardLines::~CardLines() = default;

void CardLines::StartSimulators(const std::string& program) {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::vector<std::string> extra;
    for (const Door& d : lines_[i]) {
      // The simulator serves the bench address without being told, so only the others are passed:
      // with a bench door and one at 7, extra is just --address 7.
      if (d.address != qelhost::kBenchDoorAddress) extra.insert(extra.end(), {"--address", std::to_string(d.address)});
    }
    (i == 0 ? first_ : *more_[i - 1]).StartSimulator(program, false, extra);
  }
}

Json::Value CardLines::Config(const std::string& plugin, int poll_interval_ms) const {
  Json::Value config(Json::objectValue);
  config["data_dir"] = first_.data_dir();
  config["plugins"].append(plugin);
  config["control_socket"] = first_.runner_socket();
  config["poll_interval_ms"] = poll_interval_ms;
  config["reply_timeout_ms"] = 1000;
  // A loaded machine can make a simulator miss three replies in a row; the
  // door is then probed again within a second.
  config["offline_poll_interval_s"] = 1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    Json::Value port(Json::objectValue);
    port["device"] = (i == 0 ? first_ : *more_[i - 1]).link();
    for (const Door& door : lines_[i]) {
      port["devices"].append(DoorDevice(door));
      // Settings count inputs from 1 but these keys count from 0, so di_id 1 sets key "0".
      config["digital_inputs"][std::to_string(door.di_id - 1)] = 0;
    }
    config["ports"].append(port);
  }
  return config;
}

void CardLines::Write(const Json::Value& config) const {
  std::ofstream out(first_.config_file());
  out << CompactJson(config) << "\n";
  // A failed open leaves the stream in a failed state too, so this one check covers both opening
  // and writing.
  if (!out) throw std::runtime_error("cannot write " + first_.config_file());
}

// The first match wins, so data ids must be unique across all lines, not just within one. The
// address is written only when a door is found; an unknown id throws.
const qelhost::SimBench& CardLines::BenchOf(unsigned int data_id, int* address) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    for (const Door& d : lines_[i]) {
      if (d.data_id != data_id) continue;
      *address = d.address;
      return i == 0 ? first_ : *more_[i - 1];
    }
  }
  throw std::invalid_argument("no door " + std::to_string(data_id));
}

Json::Value CardLines::Sim(unsigned int data_id, const std::string& request) const {
  int address = 0;
  const qelhost::SimBench& bench = BenchOf(data_id, &address);
  return bench.Sim("address " + std::to_string(address) + " " + request);
}

CardList CardLines::SimCards(unsigned int data_id) const {
  CardList cards;
  const Json::Value state = Sim(data_id, "state");
  // A reply without "cards" gives an empty list, and a repeated id keeps its last entry.
  for (const Json::Value& c : state["cards"]) {
    cards[c["id"].asInt64()] = {c["number"].asString(), c["end_date"].asString()};
  }
  return cards;
}

Json::Value CardLines::Request(const Json::Value& request, int timeout_ms) const {
  return qelhost::ControlRequest(first_.runner_socket(), request, timeout_ms);
}

CardList CardLines::WantedCards(unsigned int data_id) const {
  Json::Value request(Json::objectValue);
  request["cmd"] = "cards.list";
  request["data_id"] = data_id;
  request["state"] = "present";
  const Json::Value reply = Request(request);
  // Throwing here keeps a refused request from passing as an empty card list.
  if (!reply["ok"].asBool()) throw std::runtime_error("cards.list: " + CompactJson(reply));
  CardList cards;
  for (const Json::Value& row : reply["rows"]) {
    cards[row["card_id"].asInt64()] = {row["card_number"].asString(), row["end_date"].asString()};
  }
  return cards;
}

bool CardLines::SyncRunning() const {
  Json::Value request(Json::objectValue);
  request["cmd"] = "cards.progress";
  const Json::Value reply = Request(request);
  if (!reply["ok"].asBool()) throw std::runtime_error("cards.progress: " + CompactJson(reply));
  return reply["running"].asBool();
}

}  // namespace card_lines
