# Run by the build (cmake -P): makes the build folder's key pair once with the key tool and
# writes the public key where the program's build and the scripts read it. An existing key
# stays, so stored signatures stay valid across rebuilds.
#   -DTOOL=<kestrova-sign> -DDIR=<folder of the keys> -DOUT=<signing_public_key.inc>
file(MAKE_DIRECTORY "${DIR}")
if(NOT EXISTS "${DIR}/secret.key")
  execute_process(COMMAND "${TOOL}" keygen "${DIR}/secret.key"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kestrova-sign keygen failed: ${err}")
  endif()
endif()
execute_process(COMMAND "${TOOL}" public "${DIR}/secret.key"
  RESULT_VARIABLE rc OUTPUT_VARIABLE key ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kestrova-sign public failed: ${err}")
endif()
file(CONFIGURE OUTPUT "${DIR}/public.key" CONTENT "${key}\n")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "#define KESTROVA_SIGNING_PUBLIC_KEY_TEXT \"${key}\"\n")
