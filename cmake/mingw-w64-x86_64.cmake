# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model),
# linked statically so the executables need no MinGW DLLs. Tests run under
# Wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VURN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VURN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VURN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VURN_MINGW_TRIPLE}-windres)

# Look for libraries and headers only in the MinGW sysroot, never in the
# host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${VURN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# At -O0, g++ 12 in C++23 mode emits std::type_info::operator== out of line,
# which then clashes with the copy in the static libstdc++ ("multiple
# definition") as soon as anything compares type_info (std::function, json).
# -Og inlines it and still debugs well.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")

# Every Windows executable the build runs (tests, test discovery) goes through
# Wine with a prefix of its own inside the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
