# Cross build for a 64-bit ARM site unit with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 -dev packages installed beside
# the native ones (dpkg --add-architecture arm64).
set(QEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QEL_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
