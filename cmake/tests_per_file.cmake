# Included from tests/<component>/CMakeLists.txt: one test program per
# *_test.cpp file, so a suite is built and run on its own.
#   set(component crypto) ; set(component_deps corvantis_crypto) ; include(tests_per_file)
#   set(crypto_slow_labels devnet)   # before the include: test_crypto_slow is no unit test
file(GLOB component_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
file(GLOB component_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
foreach(test_source ${component_tests})
  get_filename_component(stem ${test_source} NAME_WE)
  string(REGEX REPLACE "_test$" "" stem ${stem})
  # A program may name its own labels in `<component>_<stem>_labels`
  # (otherwise it is a unit test).
  set(labels_var ${component}_${stem}_labels)
  if(DEFINED ${labels_var})
    cv_test(${component}_${stem} SOURCES ${test_source} ${component_helpers} DEPS ${component_deps}
      LABELS ${${labels_var}})
  else()
    cv_test(${component}_${stem} SOURCES ${test_source} ${component_helpers} DEPS ${component_deps})
  endif()
endforeach()
