# Cross-compiles orvi as the 32-bit Windows DLL with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work), against the real Windows headers and import libraries:
#   cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORVI_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVI_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test executables run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
