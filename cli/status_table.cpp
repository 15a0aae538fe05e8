#include "cli/status_table.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "runner/link_json.h"

namespace qelhost {
namespace {

constexpr std::size_t kColumns = 19;
using Row = std::array<std::string, kColumns>;

std::string Cell(const Json::Value& v) {
  if (v.isString()) return v.asString().empty() ? "-" : v.asString();
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isNumeric()) return std::to_string(v.asDouble());
  return "-";
}

std::string YesNo(const Json::Value& v) { return v.isBool() ? (v.asBool() ? "yes" : "no") : "-"; }

// "ok", or "held back" while the door's clock settings wait for a
// plausible local clock; "-" when the door reports nothing.
std::string ClockCell(const Json::Value& health) {
  if (!health.isObject() || !health["clock_ok"].isBool()) return "-";
  return health["clock_ok"].asBool() ? "ok" : "held back";
}

std::string DoorCell(const Json::Value& state) {
  if (!state.isIntegral()) return "-";
  if (state.asInt() == 1) return "open";
  if (state.asInt() == 0) return "closed";
  return std::to_string(state.asInt());
}

// Counted in code points, so a Chinese error text does not push the rest
// of its row out of line more than its width on a terminal does.
std::size_t Width(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// "done 2026-12-19 07:58:32" (the last card sync's result and end), "running",
// "-" for a door without card lists or never synced.
std::string LastSyncCell(const Json::Value& cards) {
  if (!cards.isObject()) return "-";
  const std::string result = cards["last_sync_result"].asString();
  const std::string ended = cards["last_sync_ended"].asString();
  if (result.empty()) return "-";
  return ended.empty() ? result : result + " " + ended;
}

}  // namespace

std::string StatusTable(const Json::Value& devices) {
  std::vector<Row> rows = {{"DATA ID", "PORT", "OPEN", "ADDRESS", "DOOR", "POLL", "LINK", "LAST REPLY", "STALE SINCE",
                            "STORE ERROR", "REFUSED", "WAITING", "RECORDS", "DOOR EVENTS", "FAILED SAVES",
                            "LAST STORED", "CLOCK", "CARDS PENDING", "LAST CARD SYNC"}};
  for (const Json::Value& d : devices) {
    const Json::Value& link = d["link"];
    rows.push_back({Cell(d["data_id"]), Cell(d["port"]), YesNo(d["port_open"]), Cell(d["address"]),
                    DoorCell(d["door_state"]), Cell(d["poll_state"]), Cell(link["state"]), Cell(link["last_reply"]),
                    Cell(link["stale_since"]), Cell(StoreHealthFigure(d, {"last_error"})),
                    Cell(StoreHealthFigure(d, {"refused_records"})),
                    Cell(StoreHealthFigure(d, {"waiting_door_events"})), Cell(StoreHealthFigure(d, {"stored_records"})),
                    Cell(StoreHealthFigure(d, {"stored_door_events"})), Cell(StoreHealthFigure(d, {"failed_saves"})),
                    Cell(StoreHealthFigure(d, {"last_stored_time"})), ClockCell(d["clock_health"]),
                    Cell(d["cards"]["pending"]), LastSyncCell(d["cards"])});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < kColumns; ++i) {
      line += row[i];
      if (i + 1 < kColumns) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  // A capture that lost units is said below the table, once per file.
  std::set<std::string> said;
  for (const Json::Value& d : devices) {
    for (const Json::Value& c : d["captures"]) {
      if (c["failures"].asUInt64() == 0 || !said.insert(c["file"].asString()).second) continue;
      out += "capture " + c["file"].asString() + ": " +
             (c["state"].asString() == "failing" ? "failing" : "writing again") + ", " +
             std::to_string(c["lost_units"].asUInt64()) + " unit(s) lost, last error: " + c["last_error"].asString() +
             "\n";
    }
  }
  return out;
}

std::string UnitClockLine(const Json::Value& unit_clock) {
  if (!unit_clock.isObject() || unit_clock.get("trusted", true).asBool()) return "";
  return "unit clock suspect: " + unit_clock["reason"].asString() +
         "; no controller clock is set and no event ages until it is synchronised or clock_confirmed is set\n";
}

}  // namespace qelhost
