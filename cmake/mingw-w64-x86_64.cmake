# Cross build for 64-bit Windows with Debian's mingw-w64 (GCC 12), tests run under Wine.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# scripts/testar-windows does this and runs the tests in a fresh Wine prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VOQ_MINGW x86_64-w64-mingw32)
# The -posix variant: the -win32 threading model of GCC 12 has no std::thread or std::mutex.
find_program(CMAKE_C_COMPILER ${VOQ_MINGW}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${VOQ_MINGW}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${VOQ_MINGW}-windres)
find_program(CMAKE_AR ${VOQ_MINGW}-gcc-ar-posix)
find_program(CMAKE_RANLIB ${VOQ_MINGW}-gcc-ranlib-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${VOQ_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static folds libstdc++, libgcc and winpthreads into the exe, so it imports only system DLLs and
# msvcrt and runs from any folder (and under Wine) without mingw's DLLs beside it. -municode is
# not set here: it changes the entry point to wmain, which only the product's own main uses
# (voq_wmain() in voq_windows.cmake); the test executables keep GoogleTest's main.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 loader, called directly: /usr/bin/wine is a shell wrapper that looks for a
# 32-bit wine first and complains on stderr when it is missing.
find_program(VOQ_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT VOQ_WINE)
  find_program(VOQ_WINE NAMES wine64 wine)
endif()
if(VOQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VOQ_WINE})
endif()
