/*
 * Keeps one row per door, holding the raw bytes of a swipe record, its date header and the id of
 * the event it was stored as. The functions share only the table: EnsureTable has to run before
 * the others in a database that may lack it, and the caller's transaction ties a Write to the
 * event it names. Each call prepares its own statement and passes SQLite's errors on as the
 * store's.
 */
#include "door/event/unacked_record.h"

#include <cstring>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/sqlite_error.h"

namespace unacked_record {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS \"door_unacked_record\" (\n"
    "  \"data_id\" INTEGER NOT NULL PRIMARY KEY,\n"
    "  \"record\" BLOB NOT NULL,\n"
    "  \"date_header\" BLOB NOT NULL,\n"
    "  \"event_id\" INTEGER NOT NULL)";
// data_id is the primary key, so a second write for door 7 replaces its first row instead of
// failing as a duplicate.
constexpr const char* kWrite =
    "INSERT OR REPLACE INTO \"door_unacked_record\" (\"data_id\", \"record\", \"date_header\", \"event_id\") "
    "VALUES (?, ?, ?, ?)";
constexpr const char* kRead =
    "SELECT \"record\", \"date_header\", \"event_id\" FROM \"door_unacked_record\" WHERE \"data_id\" = ?";
constexpr const char* kClear = "DELETE FROM \"door_unacked_record\" WHERE \"data_id\" = ?";

// Copies a blob column into `out` when it has exactly its size.
template <std::size_t N>
bool CopyBlob(const SQLite::Column& column, std::array<unsigned char, N>& out) {
  // The size is checked before the copy, so a blob of 5 bytes is refused for a 6-byte record, and
  // a NULL or empty column, which counts 0 bytes, never reaches memcpy.
  if (column.getBytes() != static_cast<int>(N)) return false;
  std::memcpy(out.data(), column.getBlob(), N);
  return true;
}

}  // namespace

void EnsureTable(store::database& db) {
  try {
    db.connection().exec(kCreate);
  } catch (const SQLite::Exception& e) {
    throw store::from_sqlite(e);
  }
}

void Write(store::database& db, const UnackedRecord& row) {
  try {
    SQLite::Statement s(db.connection(), kWrite);
    s.bind(1, static_cast<std::int64_t>(row.data_id));
    s.bind(2, row.record.data(), static_cast<int>(row.record.size()));
    s.bind(3, row.date_header.data(), static_cast<int>(row.date_header.size()));
    s.bind(4, row.event_id);
    s.exec();
  } catch (const SQLite::Exception& e) {
    throw store::from_sqlite(e);
  }
}

std::optional<UnackedRecord> Read(store::database& db, std::uint32_t data_id) {
  try {
    SQLite::Statement s(db.connection(), kRead);
    s.bind(1, static_cast<std::int64_t>(data_id));
    if (!s.executeStep()) return std::nullopt;
    UnackedRecord row;
    row.data_id = data_id;
    // A row of another shape is no record this device wrote.
    if (!CopyBlob(s.getColumn(0), row.record) || !CopyBlob(s.getColumn(1), row.date_header)) return std::nullopt;
    row.event_id = s.getColumn(2).getInt64();
    return row;
  } catch (const SQLite::Exception& e) {
    throw store::from_sqlite(e);
  }
}

void Clear(store::database& db, std::uint32_t data_id) {
  try {
    SQLite::Statement s(db.connection(), kClear);
    s.bind(1, static_cast<std::int64_t>(data_id));
    // The number of deleted rows is ignored, so clearing a door that has no row succeeds.
    s.exec();
  } catch (const SQLite::Exception& e) {
    throw store::from_sqlite(e);
  }
}

}  // namespace unacked_record
