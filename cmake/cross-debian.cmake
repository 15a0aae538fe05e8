# What every Debian multiarch cross build shares; the toolchain files set
# QEL_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and QEL_CROSS_EMULATOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QEL_CROSS_TRIPLET})

# Debian keeps a foreign architecture's -dev files in /usr/lib/<triplet> and
# /usr/include, not under /usr/<triplet>: both roots are searched, and the
# triplet folders keep the native libraries out.
set(CMAKE_FIND_ROOT_PATH /usr/${QEL_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests and test discovery run the foreign binaries through qemu-user. No
# -L or QEMU_LD_PREFIX: with the :arch libc installed, the binaries' own
# loader path is right, and pairing the cross prefix's loader with the
# multiarch libc hangs every program that starts a thread.
find_program(QEL_CROSS_EMULATOR_PATH ${QEL_CROSS_EMULATOR})
if(QEL_CROSS_EMULATOR_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEL_CROSS_EMULATOR_PATH})
endif()

# Discovering the tests means running them: wait for test time, when the
# emulator runs them, rather than running foreign binaries while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

