# The runner reaches every device type through the registry
# (device_types/device_types.h) and names none itself: no door function,
# class or constant, no door header, so a second type needs no change in
# runner/. Run as
#   cmake -DSOURCE_DIR=<repo> -P runner_knows_no_door.cmake
# and fails naming each file of runner/ that names the door, and what it names.

cmake_policy(VERSION 3.25)

set(door_names
  "DoorLine" "DecodeDoorBlock" "DoorAddress" "DoorSettings" "DoorCacheKeys" "DoorBlockChange" "DoorDeviceType"
  "kDoorType" "\"doortavo\"" "door_constants" ":door_status" ":store_health" ":clock_health"
  "#[ \t]*include[ \t]*\"device_types/door/(event_table\\.h\")?" "#[ \t]*include[ \t]*\"door/")

set(violations "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/runner/*.h" "${SOURCE_DIR}/runner/*.cpp")
if(NOT sources)
  message(FATAL_ERROR "no sources under runner/: the check no longer matches the tree")
endif()
foreach(source IN LISTS sources)
  file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
  file(READ "${source}" text)
  set(named "")
  foreach(name IN LISTS door_names)
    string(REGEX MATCHALL "${name}" matches "${text}")
    # The event table's one home on the host (device_types/door/
    # event_table.h) is what the runner's upkeep of the event database, its
    # indexes and retention, works on; every other door header is the
    # registry's.
    list(FILTER matches EXCLUDE REGEX "event_table\\.h\"$")
    if(matches)
      list(GET matches 0 found)
      list(APPEND named "${found}")
    endif()
  endforeach()
  if(named)
    list(JOIN named "  " text)
    list(APPEND violations "${where}: ${text}")
  endif()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "runner/ names the door outside the device-type registry:\n  ${text}")
endif()
