# vcpkg triplet of the windows-msvc presets: every library static with the static C runtime,
# so kestrova.exe is one file that the self-install, the self-update and the upload move
# alone; MariaDB Connector/C alone as a DLL (with the static runtime too), because the
# program carries that DLL as its resource DBLIB/LIBMYSQL and loads it at run time.
set(VCPKG_TARGET_ARCHITECTURE x64)
set(VCPKG_CRT_LINKAGE static)
set(VCPKG_LIBRARY_LINKAGE static)
if(PORT STREQUAL "libmariadb")
  set(VCPKG_LIBRARY_LINKAGE dynamic)
endif()
