#include "tests/support/door_rig.h"

#include <sqlite3.h>

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tests/support/event_table_text.h"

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
  if (with_database) CreateEventDatabase();
  device = std::make_unique<DoorProbe>();
  device->AttachLine(line);
  Json::Value settings;
  settings["appSetting"]["doorId"] = door_id;
  settings["appSetting"]["diId"] = di_id;
  device->Init(controller, data_id, settings);
}

DoorRig::~DoorRig() {
  // Gone before the clocks are let go.
  device.reset();
}

void DoorRig::SetClock(const boost::posix_time::ptime& t) { now = t; }

void DoorRig::AdvanceClock(const boost::posix_time::time_duration& d) { now += d; }

int DoorRig::Feed(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> copy = bytes;
  return device->process(copy.data(), static_cast<unsigned int>(copy.size()));
}

std::vector<DoorRig::Row> DoorRig::Rows() const { return qelhost::ReadEvents(dir.File("QelDevice.db")); }
