# How the product's C++ is spread: no .cpp over 400 code lines, and no
# folder holding more than 30 % of the product's code lines. A code line is
# one that is neither blank nor only a comment. Prints each folder's share.
# Run as
#   cmake -DSOURCE_DIR=<repo> -P scripts/check-sizes.cmake
# (ctest runs it as SourceSizes.WithinLimits); fails naming what is over.

cmake_minimum_required(VERSION 3.25)

set(max_file_lines 400)
set(max_folder_percent 30)
# The folders shipped in doortavo.so or the host process; tests, bench, fuzz
# and tools are not product.
set(product_folders framework host store device door plugin uplink device_types cards remote runner cli demo sim)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repo> -P check-sizes.cmake")
endif()

# Sets `out` to the number of code lines in `file`.
function(count_code_lines file out)
  file(READ "${file}" text)
  # Block comments first (in this tree they sit inside one line), then the
  # characters that would upset a CMake list, then one list entry a line.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(FILTER lines EXCLUDE REGEX "^[ \t\r]*$")
  list(FILTER lines EXCLUDE REGEX "^[ \t]*//")
  list(LENGTH lines count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

set(total 0)
set(problems "")
foreach(folder IN LISTS product_folders)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  if(NOT sources)
    message(FATAL_ERROR "no sources under ${folder}/: the product folder list no longer matches the tree")
  endif()
  set(folder_lines 0)
  foreach(source IN LISTS sources)
    count_code_lines("${source}" lines)
    math(EXPR folder_lines "${folder_lines} + ${lines}")
    if(source MATCHES "\\.cpp$" AND lines GREATER max_file_lines)
      file(RELATIVE_PATH where "${SOURCE_DIR}" "${source}")
      list(APPEND problems "${where}: ${lines} code lines, more than ${max_file_lines}")
    endif()
  endforeach()
  set(lines_${folder} ${folder_lines})
  math(EXPR total "${total} + ${folder_lines}")
endforeach()

message("product C++: ${total} code lines")
foreach(folder IN LISTS product_folders)
  # Tenths of a percent, rounded down; over the limit means above it exactly.
  math(EXPR permille "${lines_${folder}} * 1000 / ${total}")
  math(EXPR whole "${permille} / 10")
  math(EXPR tenth "${permille} % 10")
  string(LENGTH "${folder}${lines_${folder}}" width)
  math(EXPR width "20 - ${width}")
  string(REPEAT " " ${width} pad)
  message("  ${folder}/${pad}${lines_${folder}} lines  ${whole}.${tenth} %")
  math(EXPR over "${lines_${folder}} * 100 - ${max_folder_percent} * ${total}")
  if(over GREATER 0)
    list(APPEND problems "${folder}/: ${whole}.${tenth} % of the product's code lines, more than ${max_folder_percent} %")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "sources over their limits:\n  ${text}")
endif()
