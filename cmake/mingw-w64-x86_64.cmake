# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain
# (packages g++-mingw-w64-x86-64 and mingw-w64-x86-64-dev).
#
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
#
# The Win32 half of the platform seam is built this way and run under Wine (tests/wine).
# windows-mingw.cmake builds on this file for the whole launcher, against the libraries of
# scripts/windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTROVA_MINGW_TRIPLET x86_64-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 toolchain")

# Empty: Debian's default thread model (win32); "-posix" for the posix one, which Qt needs.
if(NOT DEFINED KESTROVA_MINGW_COMPILER_SUFFIX)
  set(KESTROVA_MINGW_COMPILER_SUFFIX "")
endif()

set(CMAKE_C_COMPILER ${KESTROVA_MINGW_TRIPLET}-gcc${KESTROVA_MINGW_COMPILER_SUFFIX})
set(CMAKE_CXX_COMPILER ${KESTROVA_MINGW_TRIPLET}-g++${KESTROVA_MINGW_COMPILER_SUFFIX})
set(CMAKE_RC_COMPILER ${KESTROVA_MINGW_TRIPLET}-windres)

# Headers and libraries come from the target's sysroot only; programs (code generators,
# test drivers) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No CMAKE_CROSSCOMPILING_EMULATOR on purpose: Wine without a prepared WINEPREFIX would
# create one in the user's home folder. tests/wine/run-wine-tests.sh runs the programs in a
# prefix of its own.
