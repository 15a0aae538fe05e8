/*
 * Supplies the SQL for the event table and turns its result rows back into StoredEvent objects.
 * Both sides follow the header's column list: EventSelectText() names the columns in that order
 * and ReadStoredEvent() takes them by position, so it fits only statements with that same list.
 * The conditions, orders and statements are plain texts; preparing them and binding their
 * parameters is the caller's part.
 */
#include "device_types/door/event_table.h"

#include <sqlite3.h>

namespace qelhost {
namespace {

void ReadColumn(sqlite3_stmt* stmt, int column, long long& into) { into = sqlite3_column_int64(stmt, column); }

void ReadColumn(sqlite3_stmt* stmt, int column, std::string& into) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) {
    into.clear();
  } else {
    // The byte count, taken after the text call so that it measures the UTF-8 form, keeps a text
    // with an embedded zero byte whole.
    into.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  }
}

void ReadColumn(sqlite3_stmt* stmt, int column, std::optional<std::string>& into) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
    into.reset();
    return;
  }
  if (!into) into.emplace();
  ReadColumn(stmt, column, *into);
}

std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

// The index statements one constant each: adjacent literals inside an
// array's braces read as a missing comma to a compiler's eye.
constexpr char kTimeIndex[] =
    R"(CREATE INDEX IF NOT EXISTS "hxwpa31_event_EventTime_i" ON "hxwpa31_event" ("EventTime"))";
constexpr char kDoorTimeIndex[] =
    R"(CREATE INDEX IF NOT EXISTS "hxwpa31_event_data_id_EventTime_i" ON "hxwpa31_event" ("data_id", "EventTime"))";
constexpr char kCardIndex[] = R"(CREATE INDEX IF NOT EXISTS "hxwpa31_event_CardNo_i" ON "hxwpa31_event" ("CardNo"))";

}  // namespace

void ReadStoredEvent(sqlite3_stmt* stmt, StoredEvent& event) {
  int column = 0;
  ForEachEventField(event, [stmt, &column](const EventColumn&, auto& value) { ReadColumn(stmt, column++, value); });
}

const std::string& EventSelectText() {
  static const std::string text = [] {
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < kEventColumns.size(); ++i) {
      select += (i > 0 ? ", " : "") + Quoted(kEventColumns[i].name);
    }
    return select + " FROM " + Quoted(kEventTable);
  }();
  return text;
}

namespace event_where {
const char kDataId[] = R"("data_id" = :data_id)";
const char kCard[] = R"("CardNo" = :card)";
const char kTimeFrom[] = R"("EventTime" >= :since)";
const char kTimeUpTo[] = R"("EventTime" <= :until_end)";
// A NULL EventTime never meets this, so a deletion by time leaves rows without one.
const char kTimeBefore[] = R"("EventTime" < :cutoff)";
const char kIdAbove[] = R"("id" > :after_id)";
const char kIdUpTo[] = R"("id" <= :up_to_id)";
const char kIdAtMostFloor[] = R"("id" <= :floor)";
const char kIdAtMostCount[] = R"("id" <= :by_count)";
}  // namespace event_where

namespace event_order {
const char kById[] = R"("id")";
const char kByIdDescending[] = R"("id" DESC)";
const char kByTime[] = R"("EventTime", "id")";
// Both keys are reversed, so a LIMIT that cuts within one second keeps the rows with the highest
// ids.
const char kByTimeDescending[] = R"("EventTime" DESC, "id" DESC)";
}  // namespace event_order

namespace event_sql {

// max() yields one row even from an empty table, so EventReader::MaxId can treat a missing row as
// a failure.
const char kMaxId[] = R"(SELECT max("id") FROM "hxwpa31_event")";
const char kCountAfterPerDoor[] =
    R"(SELECT "data_id", count(*) FROM "hxwpa31_event" WHERE "id" > ? GROUP BY "data_id")";
// Among the last 10000 rows only: a bounded read however large the table,
// and far more than a day's swipes.
const char kNewestTimes[] = R"(SELECT max("EventTime"), max(CASE WHEN "Reason" IN (?1, ?2) THEN "EventTime" END) FROM )"
                            R"((SELECT "EventTime", "Reason" FROM "hxwpa31_event" ORDER BY "id" DESC LIMIT 10000))";
// With ids 1 to 10 and an offset of 3 this gives 7, leaving 8, 9 and 10 above it; a table of three
// rows gives no row.
const char kIdBelowNewest[] = R"(SELECT "id" FROM "hxwpa31_event" ORDER BY "id" DESC LIMIT 1 OFFSET ?)";

const std::string& After() {
  static const std::string text = EventSelectText() + R"( WHERE "id" > ? ORDER BY "id" LIMIT ?)";
  return text;
}

const std::string& NewestPerDoor() {
  static const std::string text =
      EventSelectText() + R"( WHERE "id" IN (SELECT max("id") FROM "hxwpa31_event" GROUP BY "data_id"))";
  return text;
}

// The rows are picked in a subselect because SQLite takes a LIMIT directly on DELETE only when
// built with that option. `due` enters the text as it is, and its own parameter must be bound
// besides :floor and :batch.
std::string RetentionDeleteText(const std::string& due) {
  return R"(DELETE FROM "hxwpa31_event" WHERE "id" IN (SELECT "id" FROM "hxwpa31_event" WHERE )" +
         std::string(event_where::kIdAtMostFloor) + " AND " + due + " LIMIT :batch)";
}

}  // namespace event_sql

const char* const kEventIndexStatements[3] = {kTimeIndex, kDoorTimeIndex, kCardIndex};

}  // namespace qelhost
