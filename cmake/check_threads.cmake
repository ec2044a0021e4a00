# Included after tests_per_file: registers the component's tests a second
# and a third time with the block checks on one and on two worker threads
# (the first registration runs them at the default count). Label "threads".
foreach(check_threads 1 2)
  foreach(test_source ${component_tests})
    get_filename_component(stem ${test_source} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    gtest_discover_tests(test_${component}_${stem} TEST_PREFIX "threads${check_threads}."
      PROPERTIES LABELS threads ENVIRONMENT CORVANTIS_CHECK_THREADS=${check_threads} DISCOVERY_TIMEOUT 60)
  endforeach()
endforeach()
