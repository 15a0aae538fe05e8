#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "demo/sim_bench.h"

// Doors with card lists on several lines: one doortavo-sim on a pty per
// line, and one runner configuration that drives them all, so that card
// syncs of different lines run side by side. Line 0 is the given bench's own
// (its folder, its runner, its configuration file); each further line gets
// a bench in a folder of its own below it. Shared by the end-to-end card
// tests and the card benchmark.
namespace card_lines {

// One door: its data id, its controller's bus address on its line and its
// door-contact input (counted from 1, as the settings count them).
struct Door {
  unsigned int data_id = 0;
  int address = 0;
  int di_id = 0;
};

// The door's entry in a port's "devices".
inline Json::Value DoorDevice(const Door& door) {
  Json::Value device(Json::objectValue);
  device["type"] = "doortavo";
  device["data_id"] = door.data_id;
  device["settings"]["appSetting"]["doorId"] = door.address;
  device["settings"]["appSetting"]["diId"] = door.di_id;
  return device;
}

// A card as the controller and the ledger both hold it.
struct Card {
  std::string number;
  std::string end_date;
  bool operator==(const Card& other) const { return number == other.number && end_date == other.end_date; }
};
using CardList = std::map<std::int64_t, Card>;

// One line of an import file.
struct ImportRow {
  std::int64_t card_id = 0;
  std::string number;
  std::string end_date;
  std::string doors = "all";  // "all" or data ids separated by ';'
};

// `count` cards from `first_id` on, each with a number of its own (its id,
// zero-padded to 10 digits) and `end_date`, wanted at every door.
std::vector<ImportRow> NumberedCards(std::int64_t first_id, int count, const std::string& end_date);
// The rows as a CSV import file, header first.
std::string CsvFile(const std::vector<ImportRow>& rows);

class CardLines {
 public:
  // `lines[i]` are the doors of line i. Every line needs a door at
  // qelhost::kBenchDoorAddress (the address each simulator serves first);
  // throws std::invalid_argument otherwise.
  CardLines(qelhost::SimBench& first, std::vector<std::vector<Door>> lines);
  ~CardLines();

  // Starts each line's simulator, serving every address of its doors.
  void StartSimulators(const std::string& program);
  // The runner's configuration for every line: one port per line, the
  // controllers' polls every `poll_interval_ms`. Returned, to be changed
  // before Write().
  Json::Value Config(const std::string& plugin, int poll_interval_ms) const;
  void Write(const Json::Value& config) const;

  // One request line to the controller of `data_id`.
  Json::Value Sim(unsigned int data_id, const std::string& request) const;
  // What the controller of `data_id` holds in its card list.
  CardList SimCards(unsigned int data_id) const;

  // A request to the runner's control socket; its reply.
  Json::Value Request(const Json::Value& request, int timeout_ms = 60000) const;
  // The ledger's present cards of `data_id`, through `cards.list`.
  CardList WantedCards(unsigned int data_id) const;
  // Whether a sync run of any door is still going (`cards.progress`).
  bool SyncRunning() const;

  const std::vector<std::vector<Door>>& lines() const { return lines_; }

 private:
  const qelhost::SimBench& BenchOf(unsigned int data_id, int* address) const;

  qelhost::SimBench& first_;
  std::vector<std::vector<Door>> lines_;
  std::vector<std::unique_ptr<qelhost::SimBench>> more_;  // lines 1 and on
};

}  // namespace card_lines
