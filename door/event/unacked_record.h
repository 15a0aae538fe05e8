#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "store/database.h"

// The swipe record a door committed last and has not yet acknowledged to its
// controller, one row per door in "door_unacked_record", written in the same
// transaction as the record's event. A crash between that commit and the
// acknowledgement leaves the record in the controller, which hands it out
// again at the next readout; the row lets the device know it for the one it
// stored. The row is overwritten by the door's next record and cleared once
// the acknowledgement went out (door/event_saving.cpp says when the row is
// believed).
//
// The table is made on first use (CREATE TABLE IF NOT EXISTS), so a database
// file made before it existed, or made again while open, gets it with the
// first save that needs it. Every call needs a current transaction on `db`;
// SQLite's errors arrive as store::database_exception.
struct UnackedRecord {
  std::uint32_t data_id = 0;
  std::array<unsigned char, 6> record{};       // the record's bytes as received
  std::array<unsigned char, 3> date_header{};  // year, month, day of the date header it came under
  std::int64_t event_id = 0;                   // the row it was stored as in hxwpa31_event

  bool SameRecord(const UnackedRecord& o) const { return record == o.record && date_header == o.date_header; }
};

namespace unacked_record {

void EnsureTable(store::database& db);
// Inserts or replaces the door's row.
void Write(store::database& db, const UnackedRecord& row);
// The door's row, if it has one.
std::optional<UnackedRecord> Read(store::database& db, std::uint32_t data_id);
void Clear(store::database& db, std::uint32_t data_id);

}  // namespace unacked_record
