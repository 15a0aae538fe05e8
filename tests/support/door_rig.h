#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include "device_types/door/event_reader.h"
#include "framework/qel_controller.h"
#include "tests/support/clock_pin.h"
#include "tests/support/door_probe.h"
#include "tests/support/event_database.h"
#include "tests/support/hex_text.h"
#include "tests/support/recording_line.h"
#include "tests/support/temp_dir.h"

// One door device as the host would run it, on a recording line, in a fresh
// working directory, with its clock pinned. By default the directory holds an
// empty event database so saves succeed; pass with_database = false to start
// without the file.
struct DoorRig {
  explicit DoorRig(unsigned int data_id = 17, int door_id = 5, int di_id = 1, bool with_database = true);
  ~DoorRig();

  // Pins the local clock (microsecond resolution) for device and host.
  void SetClock(const boost::posix_time::ptime& t);
  void AdvanceClock(const boost::posix_time::time_duration& d);

  // A device made again in the rig's folder with the rig's settings, on its
  // line and controller, as a restart makes it; `device` is left as it is
  // (reset it first for a stop, keep it for a crash: the new one finds only
  // what is on disk).
  std::unique_ptr<DoorProbe> Restarted() const;

  // Feeds bytes to process() as one chunk; returns its result.
  int Feed(const std::vector<unsigned char>& bytes);

  // Rows of hxwpa31_event in the rig's QelDevice.db, ordered by id.
  using Row = qelhost::StoredEvent;
  std::vector<Row> Rows() const;

  Json::Value settings;
  unsigned int data_id;
  TempDir dir;
  std::shared_ptr<QelController> controller;
  std::shared_ptr<RecordingLine> line;
  std::unique_ptr<DoorProbe> device;
  boost::posix_time::ptime now;
  ClockPin clock_pin{&now};
};
