#pragma once

// The door's event table, hxwpa31_event, as the host side reads it: the one
// place on the host that spells its name and its columns. The plug-in's
// mapping (door/event/hxwpa31_event_mapping.h) makes and writes the table;
// everything here reads it back, indexes it or deletes old rows of it, and
// tests/device_types/door/event_table_test.cpp holds this list against the
// mapping. Code elsewhere on the host takes the names from here, so a
// search for a column finds its every use through these constants.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/ptime.hpp>

#include "store/time_text.h"

struct sqlite3_stmt;
struct StoredTimes;

namespace qelhost {

inline constexpr char kEventTable[] = "hxwpa31_event";

// One column as the plug-in's CREATE TABLE declares it.
struct EventColumn {
  const char* name;
  const char* declared_type;
  bool nullable;
};

// Positions in kEventColumns, which are also the result columns of every
// text from EventSelectText().
enum EventColumnIndex : std::size_t {
  kIdColumn,
  kDataIdColumn,
  kEventTimeColumn,
  kReaderChannelColumn,
  kEventTypeColumn,
  kCardNoColumn,
  kReasonColumn,
  kEventColumnCount
};

inline constexpr std::array<EventColumn, kEventColumnCount> kEventColumns = {{
    {"id", "INTEGER", false},
    {"data_id", "INTEGER", false},
    {"EventTime", "DATETIME", true},
    {"ReaderChannel", "INTEGER", false},
    {"EventType", "INTEGER", false},
    {"CardNo", "varchar(20)", false},
    {"Reason", "varchar(20)", false},
}};

// A column's name, for a text that shows it to a reader.
constexpr const char* EventColumnName(EventColumnIndex column) { return kEventColumns[column].name; }

// One stored event read back, every column, named as there. Integers are
// SQLite's 64 bits whatever the plug-in's members hold: the file may have
// been written by another program.
struct StoredEvent {
  long long id = 0;
  long long data_id = 0;
  std::optional<std::string> EventTime;  // the stored text; none for NULL
  long long ReaderChannel = 0;
  long long EventType = 0;
  std::string CardNo;
  std::string Reason;
};

// Calls field(column, value) for each column of `event` in the table's
// order, `column` its EventColumn, `value` the member: a long long for an
// INTEGER column, a std::string for a text one, a std::optional<std::string>
// for EventTime. `Event` is StoredEvent or const StoredEvent. Every printer
// and writer of an event walks the columns through here, so each says a
// field by the column's name and none can leave one out.
template <typename Event, typename Field>
void ForEachEventField(Event& event, Field&& field) {
  static_assert(std::is_same_v<std::remove_const_t<Event>, StoredEvent>, "ForEachEventField walks a StoredEvent");
  field(kEventColumns[kIdColumn], event.id);
  field(kEventColumns[kDataIdColumn], event.data_id);
  field(kEventColumns[kEventTimeColumn], event.EventTime);
  field(kEventColumns[kReaderChannelColumn], event.ReaderChannel);
  field(kEventColumns[kEventTypeColumn], event.EventType);
  field(kEventColumns[kCardNoColumn], event.CardNo);
  field(kEventColumns[kReasonColumn], event.Reason);
}

// Reads the current result row of a statement made from EventSelectText()
// into `event`, reusing its strings' buffers.
void ReadStoredEvent(sqlite3_stmt* stmt, StoredEvent& event);

// EventTime's text for a time point: the store's own form (what the
// plug-in stores), none (NULL) for not-a-date-time. Inline, so that a reader
// that never writes a time (`qelhost events`) needs no libqelstore.
inline std::optional<std::string> EventTimeText(const boost::posix_time::ptime& time) {
  return store::time_to_text(time);
}

// SELECT of every column in kEventColumns' order FROM the table, nothing
// after it: a reader adds a WHERE made of the conditions below and an ORDER.
const std::string& EventSelectText();

// The value of :until_end for an upper bound `until` in the time text form:
// "~" sorts after every digit, so a stored time with a fraction of the
// bound's last second still falls within it.
inline std::string TimeUpToValue(const std::string& until) { return until + "~"; }

// Conditions for a WHERE, each with its named parameter; the bounds are
// plain comparisons of the columns, so the indexes bound them.
namespace event_where {
extern const char kDataId[];         // data_id = :data_id
extern const char kCard[];           // CardNo = :card
extern const char kTimeFrom[];       // EventTime >= :since
extern const char kTimeUpTo[];       // EventTime <= :until_end
extern const char kTimeBefore[];     // EventTime < :cutoff
extern const char kIdAbove[];        // id > :after_id
extern const char kIdUpTo[];         // id <= :up_to_id
extern const char kIdAtMostFloor[];  // id <= :floor
extern const char kIdAtMostCount[];  // id <= :by_count
}  // namespace event_where

// ORDER BY lists: the order of saving, and the order in time (rows of one
// second by id).
namespace event_order {
extern const char kById[];
extern const char kByIdDescending[];
extern const char kByTime[];
extern const char kByTimeDescending[];
}  // namespace event_order

// Whole statements of the forwarder and the housekeeping, "?" parameters in
// the order given.
namespace event_sql {
// The highest id, NULL (0) when the table is empty.
extern const char kMaxId[];
// Rows above id ?1 in id order, at most ?2: the outbox's batch.
const std::string& After();
// The newest row of each door.
const std::string& NewestPerDoor();
// data_id and the count of its rows above id ?1.
extern const char kCountAfterPerDoor[];
// The id ?1 places below the newest: every id up to it is surplus under a
// rows policy.
extern const char kIdBelowNewest[];
// The newest EventTime among the last rows saved, and the newest among
// those the unit stamped itself (the door contact's transitions, reasons
// ?1 and ?2): the stored events' word on the present.
extern const char kNewestTimes[];
// Deletes at most :batch rows with an id up to :floor for which `due` (a
// condition of event_where) holds.
std::string RetentionDeleteText(const std::string& due);
}  // namespace event_sql

// What the stored events in the database file `file` say of the present
// (host/clock_trust.h); throws what EventReader throws when the file cannot
// be read.
StoredTimes StoredEventTimes(const std::string& file);

// CREATE INDEX IF NOT EXISTS statements for the reads of `qelhost events`:
// by time (the newest rows, a range of days), by door and time, by card.
// The table itself stays as the plug-in made it.
extern const char* const kEventIndexStatements[3];

}  // namespace qelhost
