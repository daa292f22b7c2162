# The third-party libraries the layers link, each as one target kestrova::<name>, found the
# same way on every platform: through the library's CMake package where the platform has one,
# through pkg-config otherwise. Call kestrova_find_library() from the top-level CMakeLists.txt,
# so that every folder of the build sees the targets.
#
#   kestrova_find_library(<name> MODULE <package> | CONFIG <package> [COMPONENTS ...]
#                         TARGET <target of the package> PKG_CONFIG <pkg-config module>)
#
# MODULE: a find module that comes with CMake (FindOpenSSL, FindZLIB). It reads vcpkg's,
# MSYS2's and Debian's installations alike, so it is tried first everywhere.
#
# CONFIG: the package file that the library's own build installs (vcpkg's unofficial-sodium,
# libzip's libzip-config.cmake). It is tried first on Windows and with vcpkg's toolchain, where
# the package manager writes these files and a pkg-config on the PATH may belong to another
# toolchain. Elsewhere pkg-config comes first: a distribution's .pc file is the library's own
# interface there, and Debian 12's libzip-config.cmake names the programs zipcmp, zipmerge and
# ziptool, which are in packages of their own; without them loading it stops the configuration.

# The two ways, as macros: they set `found` and `how` in kestrova_find_library's scope.
macro(_kestrova_library_from_package)
  find_package(${package} ${mode} QUIET ${components})
  if(TARGET ${L_TARGET})
    set(found ${L_TARGET})
    set(how "CMake package ${package}")
  endif()
endmacro()

macro(_kestrova_library_from_pkg_config)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${L_PKG_CONFIG})
    if(TARGET PkgConfig::${prefix})
      set(found PkgConfig::${prefix})
      set(how "pkg-config ${L_PKG_CONFIG} ${${prefix}_VERSION}")
    endif()
  endif()
endmacro()

function(kestrova_find_library name)
  cmake_parse_arguments(L "" "MODULE;CONFIG;TARGET;PKG_CONFIG" "COMPONENTS" ${ARGN})
  if(TARGET kestrova::${name})
    return()
  endif()
  if(L_MODULE)
    set(package ${L_MODULE})
    set(mode MODULE)
    set(package_first TRUE)
  elseif(L_CONFIG)
    set(package ${L_CONFIG})
    set(mode CONFIG)
    if(WIN32 OR VCPKG_TOOLCHAIN)
      set(package_first TRUE)
    else()
      set(package_first FALSE)
    endif()
  else()
    message(FATAL_ERROR "kestrova_find_library(${name}): MODULE or CONFIG is missing")
  endif()
  set(components "")
  if(L_COMPONENTS)
    set(components COMPONENTS ${L_COMPONENTS})
  endif()
  string(TOUPPER "KESTROVA_PC_${name}" prefix)

  set(found "")
  if(package_first)
    _kestrova_library_from_package()
    if(NOT found)
      _kestrova_library_from_pkg_config()
    endif()
  else()
    _kestrova_library_from_pkg_config()
    if(NOT found)
      _kestrova_library_from_package()
    endif()
  endif()

  if(NOT found)
    message(FATAL_ERROR "${name}: found neither the CMake package ${package} (target "
      "${L_TARGET}) nor the pkg-config module ${L_PKG_CONFIG}. On Debian scripts/setup installs "
      "it; with vcpkg it comes from vcpkg.json (see the README: \"Building on Windows\")")
  endif()
  add_library(kestrova::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(kestrova::${name} INTERFACE ${found})
  message(STATUS "kestrova::${name}: ${how}")
endfunction()
