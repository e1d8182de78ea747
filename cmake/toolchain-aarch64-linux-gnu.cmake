# Cross build for 64-bit Arm Linux with Debian's cross compiler and the
# :arm64 development packages (scripts/install-arm64-deps.sh). Test
# binaries run through qemu-user, so ctest and gtest_discover_tests work as
# on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the arm64 .pc files only (and the shared ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(TM_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
# The arm64 C library is installed beside the native one (multiarch), where
# the emulator finds its loader and libraries without a sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR "${TM_QEMU_AARCH64}")
