# Included from tests/<component>/CMakeLists.txt: one test program per
# *_test.cpp file, so a suite is built and run on its own.
#   set(component crypto) ; set(component_deps corvantis_crypto) ; include(tests_per_file)
file(GLOB component_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
file(GLOB component_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
foreach(test_source ${component_tests})
  get_filename_component(stem ${test_source} NAME_WE)
  string(REGEX REPLACE "_test$" "" stem ${stem})
  cv_test(${component}_${stem} SOURCES ${test_source} ${component_helpers} DEPS ${component_deps})
endforeach()
