# The ZIP fixture builder (tests/support/zip_fixture.*) as library kestrova_zip_fixture,
# for the package tests and the unzip benchmark. Include it where it is needed.
if(NOT TARGET kestrova_zip_fixture)
  add_library(kestrova_zip_fixture STATIC
    ${CMAKE_SOURCE_DIR}/tests/support/zip_fixture.h
    ${CMAKE_SOURCE_DIR}/tests/support/zip_fixture.cpp)
  kestrova_apply_settings(kestrova_zip_fixture RELAXED)
  target_include_directories(kestrova_zip_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(kestrova_zip_fixture PUBLIC kestrova::zip)
endif()
