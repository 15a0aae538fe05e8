#include "tests/support/door_rig.h"

#include <sqlite3.h>

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/local_clock.h"
#include "tests/support/event_table_text.h"

namespace {

std::string Text(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, col)) : std::string();
}

}  // namespace

void CreateEventDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + path);
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, kEventTableCreateText, nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot create the event table: " + message);
}

DoorRig::DoorRig(unsigned int data_id, int door_id, int di_id, bool with_database)
    : controller(std::make_shared<QelController>()), line(std::make_shared<RecordingLine>()) {
  now = boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 7, 9));
  LocalClock::Set([this] { return now; });
  if (with_database) CreateEventDatabase();
  device = std::make_unique<DoorProbe>();
  device->AttachLine(line);
  Json::Value settings;
  settings["appSetting"]["doorId"] = door_id;
  settings["appSetting"]["diId"] = di_id;
  device->Init(controller, data_id, settings);
}

DoorRig::~DoorRig() {
  device.reset();
  LocalClock::Set(nullptr);
}

void DoorRig::SetClock(const boost::posix_time::ptime& t) { now = t; }

void DoorRig::AdvanceClock(const boost::posix_time::time_duration& d) { now += d; }

int DoorRig::Feed(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> copy = bytes;
  return device->process(copy.data(), static_cast<unsigned int>(copy.size()));
}

std::vector<DoorRig::Row> DoorRig::Rows() const {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dir.File("QelDevice.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, data_id, EventTime, ReaderChannel, EventType, CardNo, Reason "
                         "FROM hxwpa31_event ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      row.id = sqlite3_column_int64(stmt, 0);
      row.data_id = sqlite3_column_int64(stmt, 1);
      row.time_null = sqlite3_column_type(stmt, 2) == SQLITE_NULL;
      row.EventTime = Text(stmt, 2);
      row.ReaderChannel = sqlite3_column_int64(stmt, 3);
      row.EventType = sqlite3_column_int64(stmt, 4);
      row.CardNo = Text(stmt, 5);
      row.Reason = Text(stmt, 6);
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}
