#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "door/event/hxwpa31_event.h"

// The door events a device keeps while its store refuses them, on disk
// beside the event database, so that a stop or a crash loses none: a door
// opening or closing exists nowhere else (the controller keeps swipe records,
// not the contact). Every entry is written and synced before the event counts
// as waiting; the device reads the file back at its next start and stores
// what it holds before anything else.
//
// One entry a line: a 16-digit hexadecimal FNV-1a checksum of the rest of
// the line, a space, and the record's fields (data_id, EventTime in the
// store's text, ReaderChannel, EventType, CardNo, Reason) separated by tabs.
// A crash in the middle of an append leaves at most that one line torn; a
// line that is torn or fails its checksum is skipped on reading and counted,
// and the lines around it still count. The file is made with mode 0640
// whatever the umask, as the database is.
//
// Not thread-safe: the device calls it under its store_mutex_.
class DoorEventSpool {
 public:
  struct ReadBack {
    std::vector<hxwpa31_event> events;
    std::size_t damaged = 0;  // entries dropped: torn or failing their checksum
    std::string error;        // why the file could not be read ("" if it could, or is absent)
  };

  // The file at `path`; nothing is opened until it is used.
  void SetPath(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

  // Every entry of the file in order; an absent file holds none.
  ReadBack Read() const;
  // Appends one entry and syncs the file (and, when the append made it, its
  // folder). False with `error` set when the entry may not be on disk.
  bool Append(const hxwpa31_event& event, std::string& error);
  // Replaces the file by one holding exactly `events` (a temporary file
  // synced and renamed over it), or removes it when there are none.
  bool Rewrite(const std::deque<hxwpa31_event>& events, std::string& error);
  // No entry left: the file is removed and its folder synced.
  bool Clear(std::string& error);

  // One entry's line, newline included, and the record a line holds (false
  // for a torn or damaged one). Public for the tests of the format.
  static std::string EntryLine(const hxwpa31_event& event);
  static bool ParseLine(const std::string& line, hxwpa31_event& event);

 private:
  std::string path_;
};
