# Cross build for a 32-bit ARM (hard-float) site unit with Debian's cross
# toolchain (crossbuild-essential-armhf) and the armhf -dev packages
# installed beside the native ones (dpkg --add-architecture armhf).
set(QEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEL_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)

# Bookworm's armhf C library still defaults to a 32-bit time_t, which runs
# out in January 2038, well inside a site unit's service life. Everything
# here is built with 64-bit time and file offsets; no library interface this
# code crosses passes a time_t or an off_t (the framework passes Boost ptime,
# SQLite and JsonCpp pass neither), so mixing with the distribution's
# libraries is safe.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
