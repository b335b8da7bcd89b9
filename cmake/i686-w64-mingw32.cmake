# Tool chain for 32-bit Windows programs from Debian's mingw-w64 (posix-thread variant: asio needs
# std::thread and std::mutex, which the win32-thread variant lacks). ctest runs the programs under
# Wine. Use: cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZAV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZAV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZAV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZAV_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${ZAV_MINGW_TRIPLE}-gcc-posix)

# Libraries and headers come from the mingw-w64 tree only; programs (gzip, python3...) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZAV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The static zlib, so that every program runs alone.
set(ZLIB_USE_STATIC_LIBS ON)

# Every .exe runs alone: libgcc, libstdc++ and winpthread linked in. The programs are stripped (-s):
# the wizard carries the patch program, and neither needs debugging data under Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")

# ctest (and every test that names a target's file) runs the .exe under Wine.
find_program(ZAV_WINE wine)
if(ZAV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAV_WINE})
endif()
