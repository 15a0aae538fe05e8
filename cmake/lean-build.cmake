# How the tree builds quickly: precompiled headers and unity builds, set on
# targets by name once every folder has made its targets. What each target
# compiles is set where the target is made; this file only changes how.
#
# Most of a build is the test programs: every test file parses GoogleTest,
# GoogleMock, JsonCpp and Boost's time types, and emits the same template
# code as its neighbours. Compiled one folder at a time (a unity build) and
# over a precompiled header, that is done once a folder instead of once a
# file. `-DQEL_UNITY_BUILD=OFF` compiles every file on its own again (to see
# that each includes what it uses, or to find a file in a compiler message).
option(QEL_UNITY_BUILD "Compile the test programs and the command line one folder at a time" ON)

# A unity build of `target` with one translation unit per source folder, so
# that only files of one folder share a unit, whatever is added elsewhere.
# Names in two files' anonymous namespaces (or `static`) meet inside a unit:
# two files of one folder must not define the same such name.
function(qel_unity_by_folder target)
  if(NOT QEL_UNITY_BUILD)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(GET path PARENT_PATH folder)
    file(RELATIVE_PATH group "${CMAKE_SOURCE_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "${group}" group)
    set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# What every test file includes, precompiled once per test target.
set(qel_test_headers
  <gmock/gmock.h>
  <gtest/gtest.h>
  <json/value.h>
  <boost/date_time/posix_time/posix_time_types.hpp>
  <chrono>
  <filesystem>
  <fstream>
  <functional>
  <memory>
  <mutex>
  <sstream>
  <string>
  <thread>
  <vector>)
if(QEL_BUILD_TESTS)
  # Only where many files remain after the unity build: making the header
  # costs as much as three files' worth of parsing.
  foreach(target unit_tests test_support)
    target_precompile_headers(${target} PRIVATE ${qel_test_headers})
  endforeach()
  # Not test_support: a static library, whose files each program links
  # only when it uses them (plugin_load_test must not pull in the door rig).
  foreach(target unit_tests e2e_test uplink_e2e_test uplink_tests service_test doortavo_bench)
    qel_unity_by_folder(${target})
  endforeach()
endif()

# Every file of the command line's libraries includes CLI11, whose header
# alone takes several seconds to compile: once a library is enough.
qel_unity_by_folder(qelhost_commands)
qel_unity_by_folder(qelhost_command_line)

# The runner's files share the JsonCpp, Boost time and {fmt} headers.
target_precompile_headers(qelhost_core PRIVATE
  <json/value.h>
  <boost/date_time/posix_time/posix_time_types.hpp>
  <fmt/core.h>
  <chrono>
  <filesystem>
  <functional>
  <map>
  <memory>
  <mutex>
  <string>
  <thread>
  <vector>)
