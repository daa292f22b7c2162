# Cross-building the launcher for 64-bit Windows with Debian's mingw-w64, against Qt and the
# other libraries that scripts/windows-deps builds into its cache:
#
#   scripts/windows-deps
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-mingw.cmake ...
#
# The cache is KESTROVA_WINDOWS_DEPS_PREFIX when given (a cache variable, or the environment
# variable of that name), else the one `scripts/windows-deps --print-prefix` names for the
# versions and flags of this checkout. Qt's code generators (moc, rcc, uic) are the build
# machine's own Qt of the same version (QT_HOST_PATH=/usr, Debian's qt6-base-dev-tools).
#
# Programs are linked statically, the C and C++ runtimes and winpthread included: the
# launcher ships as one file.

# Qt 6 needs std::thread and std::mutex, which only the posix thread model has.
set(KESTROVA_MINGW_COMPILER_SUFFIX -posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

if(NOT KESTROVA_WINDOWS_DEPS_PREFIX AND DEFINED ENV{KESTROVA_WINDOWS_DEPS_PREFIX})
  set(KESTROVA_WINDOWS_DEPS_PREFIX "$ENV{KESTROVA_WINDOWS_DEPS_PREFIX}")
endif()
if(NOT KESTROVA_WINDOWS_DEPS_PREFIX)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --print-prefix
    OUTPUT_VARIABLE _kestrova_deps_prefix
    ERROR_VARIABLE _kestrova_deps_error
    RESULT_VARIABLE _kestrova_deps_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT _kestrova_deps_result EQUAL 0)
    message(FATAL_ERROR "${_kestrova_deps_error}")
  endif()
  set(KESTROVA_WINDOWS_DEPS_PREFIX "${_kestrova_deps_prefix}")
endif()
set(KESTROVA_WINDOWS_DEPS_PREFIX "${KESTROVA_WINDOWS_DEPS_PREFIX}" CACHE PATH
    "The folder of Qt and the libraries for Windows (scripts/windows-deps)")
# CMake's test projects (try_compile) read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_WINDOWS_DEPS_PREFIX)

# Headers, libraries and CMake packages from the cache and the mingw-w64 sysroot only.
list(APPEND CMAKE_FIND_ROOT_PATH "${KESTROVA_WINDOWS_DEPS_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "${KESTROVA_WINDOWS_DEPS_PREFIX}")
# pkg-config reads the cache's .pc files and none of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The MySQL client library that the launcher carries as a resource: the cache's own build.
if(NOT KESTROVA_CLIENT_LIBRARY AND EXISTS "${KESTROVA_WINDOWS_DEPS_PREFIX}/bin/libmariadb.dll")
  set(KESTROVA_CLIENT_LIBRARY "${KESTROVA_WINDOWS_DEPS_PREFIX}/bin/libmariadb.dll" CACHE FILEPATH
      "The 64-bit libmysql.dll the program carries")
endif()

# Qt's host tools: Debian keeps their CMake packages below the multiarch folder.
set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt, for moc, rcc and uic")
if(NOT QT_HOST_PATH_CMAKE_DIR)
  file(GLOB _kestrova_host_qt LIST_DIRECTORIES true /usr/lib/*/cmake/Qt6CoreTools)
  if(_kestrova_host_qt)
    list(GET _kestrova_host_qt 0 _kestrova_host_qt)
    get_filename_component(_kestrova_host_qt "${_kestrova_host_qt}" DIRECTORY)
    set(QT_HOST_PATH_CMAKE_DIR "${_kestrova_host_qt}" CACHE PATH "The CMake packages of the build machine's Qt")
  endif()
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A release program carries no symbol table: the self-update and the upload move the file
# through the master database, and the symbols were more than half of it.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# CMake brackets a library given by its file (odbc32 from FindODBC) with -Wl,-Bstatic and
# -Wl,-Bdynamic; the link must end static, or the compiler's own libstdc++ and winpthread
# that come last are taken as DLLs.
set(CMAKE_LINK_SEARCH_END_STATIC ON)

# ctest runs the test programs under Wine, in the prefix that tests/windows/run-windows-suites
# makes for the run (the emulator refuses to run outside one).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
