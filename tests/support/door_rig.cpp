/*
 * Builds a door device on a recording line with a pinned clock, and lets a test move time, feed
 * bytes and read back the stored events.
 */
#include "tests/support/door_rig.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

DoorRig::DoorRig(unsigned int data_id, int door_id, int di_id, bool with_database)
    : data_id(data_id), controller(std::make_shared<QelController>()), line(std::make_shared<RecordingLine>()) {
  // The pin reads `now` through a pointer, so it must hold a real time before the device is made;
  // later assignments take effect at once.
  now = boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(14, 7, 9));
  if (with_database) CreateEventDatabase();
  settings["appSetting"]["doorId"] = door_id;
  settings["appSetting"]["diId"] = di_id;
  device = Restarted();
}

std::unique_ptr<DoorProbe> DoorRig::Restarted() const {
  auto made = std::make_unique<DoorProbe>();
  made->AttachLine(line);
  made->Init(controller, data_id, settings);
  return made;
}

DoorRig::~DoorRig() {
  // Gone before the clocks are let go.
  device.reset();
}

void DoorRig::SetClock(const boost::posix_time::ptime& t) { now = t; }

void DoorRig::AdvanceClock(const boost::posix_time::time_duration& d) { now += d; }

int DoorRig::Feed(const std::vector<unsigned char>& bytes) {
  // Passing a copy keeps the caller's bytes unchanged, whatever process does with its buffer.
  std::vector<unsigned char> copy = bytes;
  return device->process(copy.data(), static_cast<unsigned int>(copy.size()));
}

std::vector<DoorRig::Row> DoorRig::Rows() const { return qelhost::ReadEvents(dir.File("QelDevice.db")); }
