# Cross build for 64-bit Arm Linux on a Debian machine: the compiler from
# crossbuild-essential-arm64 and the libraries from the :arm64 development
# packages installed beside the native ones (scripts/install-arm64-deps.sh).
# Built programs run here under qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
# Multiarch: arm64 libraries live under /usr/lib/aarch64-linux-gnu of this
# same root, and CMake packages under its cmake/ folder.
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(PKG_CONFIG_EXECUTABLE ${triple}-pkg-config CACHE FILEPATH "pkg-config for arm64 packages")

# Tests (and try_run checks) run through the emulator; -L / finds the arm64
# loader and libraries the multiarch packages put in this root.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;/)
