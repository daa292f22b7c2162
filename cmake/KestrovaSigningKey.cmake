# The publisher's public key that the launcher trusts (see the README: "Signed downloads").
#
# KESTROVA_SIGNING_PUBLIC_KEY is one of
#   <base64>       the company's public key, printed by "kestrova-sign keygen"
#   build-folder   a key pair made once in <build>/signing/ by the key tool (secret.key, and
#                  public.key with the public half): what the tests and the demo sign with
#   (empty)        no key: downloads are used unverified, and the launcher says so in its log
# The secret key never enters the source tree. The tests sign with the build folder's key,
# so a build with tests uses that one.
if(KESTROVA_TESTS)
  set(_kestrova_key_default "build-folder")
else()
  set(_kestrova_key_default "")
endif()
set(KESTROVA_SIGNING_PUBLIC_KEY "${_kestrova_key_default}" CACHE STRING
  "The publisher's Ed25519 public key (base64), build-folder, or empty for none")
# A build for shipping (the windows-msvc preset) turns this on, so that leaving out the key
# stops the configuration instead of making a launcher that checks nothing it downloads.
option(KESTROVA_REQUIRE_SIGNING_KEY "Refuse to configure with an empty KESTROVA_SIGNING_PUBLIC_KEY" OFF)

set(KESTROVA_SIGNING_KEY_INCLUDE_DIR ${CMAKE_BINARY_DIR}/signing/include)
set(KESTROVA_SIGNING_KEY_INCLUDE ${KESTROVA_SIGNING_KEY_INCLUDE_DIR}/signing_public_key.inc)
set(KESTROVA_SIGNING_KEY_TOOL_DEPENDENCY OFF)
# Where the tests and the demo find the build folder's keys.
set(KESTROVA_TEST_SIGNING_KEY_FILE "")

# A cross build (windows-mingw) cannot run its own key tool: it takes the key pair of a
# native build folder, KESTROVA_SIGNING_KEY_DIR (the dev build's signing/), so that the
# launchers of both builds trust the same publisher and verify each other's uploads.
set(KESTROVA_SIGNING_KEY_DIR "" CACHE PATH
  "A cross build's key pair: the signing/ folder of a native build (build-folder key only)")
if(KESTROVA_SIGNING_PUBLIC_KEY STREQUAL "build-folder" AND CMAKE_CROSSCOMPILING)
  if(NOT EXISTS "${KESTROVA_SIGNING_KEY_DIR}/public.key" OR
     NOT EXISTS "${KESTROVA_SIGNING_KEY_DIR}/secret.key")
    message(FATAL_ERROR "A cross build with the build folder's key takes the key pair of a "
      "native build: build the dev preset first (cmake --build --preset dev), or set "
      "KESTROVA_SIGNING_KEY_DIR to a folder with public.key and secret.key; not "
      "\"${KESTROVA_SIGNING_KEY_DIR}\"")
  endif()
  file(STRINGS "${KESTROVA_SIGNING_KEY_DIR}/public.key" _kestrova_public_key LIMIT_COUNT 1)
  if(NOT _kestrova_public_key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "${KESTROVA_SIGNING_KEY_DIR}/public.key holds no public key")
  endif()
  set(KESTROVA_TEST_SIGNING_KEY_FILE ${KESTROVA_SIGNING_KEY_DIR}/secret.key)
  # Read again when the native build makes a new pair.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${KESTROVA_SIGNING_KEY_DIR}/public.key")
  file(CONFIGURE OUTPUT ${KESTROVA_SIGNING_KEY_INCLUDE}
    CONTENT "#define KESTROVA_SIGNING_PUBLIC_KEY_TEXT \"${_kestrova_public_key}\"\n")
elseif(KESTROVA_SIGNING_PUBLIC_KEY STREQUAL "build-folder")
  set(KESTROVA_TEST_SIGNING_KEY_FILE ${CMAKE_BINARY_DIR}/signing/secret.key)
  set(KESTROVA_SIGNING_KEY_TOOL_DEPENDENCY ON)
  add_custom_command(
    OUTPUT ${KESTROVA_SIGNING_KEY_INCLUDE}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:kestrova-sign> -DDIR=${CMAKE_BINARY_DIR}/signing
            -DOUT=${KESTROVA_SIGNING_KEY_INCLUDE}
            -P ${CMAKE_CURRENT_LIST_DIR}/make_signing_key.cmake
    DEPENDS kestrova-sign ${CMAKE_CURRENT_LIST_DIR}/make_signing_key.cmake
    COMMENT "The build folder's signing key"
    VERBATIM)
  add_custom_target(kestrova_signing_key_file DEPENDS ${KESTROVA_SIGNING_KEY_INCLUDE})
else()
  if(KESTROVA_TESTS)
    message(FATAL_ERROR "The tests sign with the build folder's key: build the company's "
      "launcher without them (-DKESTROVA_TESTS=OFF), or leave KESTROVA_SIGNING_PUBLIC_KEY at "
      "build-folder")
  endif()
  string(LENGTH "${KESTROVA_SIGNING_PUBLIC_KEY}" _kestrova_key_length)
  if(NOT KESTROVA_SIGNING_PUBLIC_KEY STREQUAL "" AND
     NOT (_kestrova_key_length EQUAL 44 AND KESTROVA_SIGNING_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$"))
    message(FATAL_ERROR "KESTROVA_SIGNING_PUBLIC_KEY must be the base64 public key that "
      "kestrova-sign prints (44 characters), build-folder, or empty; not "
      "\"${KESTROVA_SIGNING_PUBLIC_KEY}\"")
  endif()
  if(KESTROVA_SIGNING_PUBLIC_KEY STREQUAL "")
    if(KESTROVA_REQUIRE_SIGNING_KEY)
      message(FATAL_ERROR "No signing key: a launcher built without one uses downloads "
        "unverified. Give the company's public key, -DKESTROVA_SIGNING_PUBLIC_KEY=<the line that "
        "\"kestrova-sign keygen\" printed>, or -DKESTROVA_REQUIRE_SIGNING_KEY=OFF to build "
        "without one (the key tool, before there is a key)")
    endif()
    message(STATUS "No signing key: the launcher will use downloads unverified")
  endif()
  file(CONFIGURE OUTPUT ${KESTROVA_SIGNING_KEY_INCLUDE}
    CONTENT "#define KESTROVA_SIGNING_PUBLIC_KEY_TEXT \"${KESTROVA_SIGNING_PUBLIC_KEY}\"\n")
endif()
