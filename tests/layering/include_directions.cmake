# Which folder may include which: every `#include "folder/..."` in the
# sources is checked against the layering rules. Run as
#   cmake -DSOURCE_DIR=<repo> -P include_directions.cmake
# and fails naming each include that points the wrong way.

set(runner_side "host|runner|cli|demo|remote|cards|device_types|uplink|sim|tests")
set(plugin_side "device|door|plugin")
# folder (a path under SOURCE_DIR) -> the top folders it must not include
set(rules
  # The plug-in compiles against the framework's headers and the store's
  # interface only: no host layer, no runner, no simulator.
  "device|${runner_side}"
  "door|${runner_side}"
  "plugin|${runner_side}"
  # The framework is an interface: it knows neither the host layer that
  # implements it, nor a runner, nor any plug-in.
  "framework|${runner_side}|${plugin_side}|store"
  # The host layer and the store serve every device type and know none.
  "host|runner|cli|demo|remote|cards|device_types|uplink|sim|tests|${plugin_side}"
  "store|host|runner|cli|demo|remote|cards|device_types|uplink|sim|tests|${plugin_side}"
  # The simulator is an independent check of the protocol.
  "sim|runner|cli|demo|remote|cards|device_types|uplink|tests|${plugin_side}"
  # The runner's folders point one way: cli -> demo -> runner -> remote ->
  # cards -> uplink -> device_types (the uplink forwards the door's events,
  # so it reads the event table where the door's type keeps it; the card
  # ledger reaches a door's requests through its device type; network
  # commands act through the card ledger and arrive over the uplink).
  "device_types|runner|cli|demo|remote|sim|tests|uplink|cards"
  "runner|cli|demo|sim|tests"
  "remote|runner|cli|demo|sim|tests|${plugin_side}"
  "cards|runner|cli|demo|remote|sim|tests|${plugin_side}"
  "demo|cli|tests"
  # The uplink knows no runner; like every host process it may use the host
  # layer (its worker threads, its JSON text).
  "uplink|runner|cli|demo|remote|cards|sim|tests|${plugin_side}")

set(violations "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(POP_FRONT parts folder)
  list(JOIN parts "|" forbidden)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "no sources under ${folder}/: the rules no longer match the tree")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${forbidden})/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      list(APPEND violations "${where}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes against the layering:\n  ${text}")
endif()
