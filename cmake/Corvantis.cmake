# Shared build settings and the helpers every component uses.
include(GoogleTest OPTIONAL)
include(GNUInstallDirs)

set(CORVANTIS_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports -Wrestrict for plain std::string concatenation (GCC bug 105329).
  list(APPEND CORVANTIS_WARNINGS -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Lock rules written as GUARDED_BY / REQUIRES / EXCLUDES are checked here.
  list(APPEND CORVANTIS_WARNINGS -Wthread-safety)
endif()

if(CORVANTIS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANTIS_FUZZ AND CORVANTIS_SANITIZE)
  # The fuzz targets share the sanitizer build's libraries (one build of
  # them, not two): the libraries and the targets carry libFuzzer's coverage,
  # the tests and the programs do not need it.
  set(CORVANTIS_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
elseif(CORVANTIS_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A faster linker where the toolchain has one: every test program links the
# whole library stack, and with the sanitizers' debug information the default
# linker took a large share of the build.
include(CheckLinkerFlag)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  string(REGEX MATCH "^[0-9]+" clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(CORVANTIS_FAST_LINKER -fuse-ld=lld-${clang_major})
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CORVANTIS_FAST_LINKER -fuse-ld=gold)
endif()
if(CORVANTIS_FAST_LINKER)
  check_linker_flag(CXX ${CORVANTIS_FAST_LINKER} CORVANTIS_HAS_FAST_LINKER)
  if(CORVANTIS_HAS_FAST_LINKER)
    add_link_options(${CORVANTIS_FAST_LINKER})
  endif()
endif()

# cv_library(<name> SOURCES ... [DEPS ...])
# One static library per component, target name corvantis_<name>, includes rooted at src/.
function(cv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvantis_${name} STATIC ${ARG_SOURCES})
  target_include_directories(corvantis_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(corvantis_${name} PRIVATE ${CORVANTIS_WARNINGS} ${CORVANTIS_FUZZ_COVERAGE})
  target_link_libraries(corvantis_${name} PUBLIC ${ARG_DEPS})
endfunction()

# cv_program(<name> SOURCES ... [DEPS ...])
# One of the programs: built with the project's warnings and installed into
# the prefix's bin/ by `cmake --install`.
function(cv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANTIS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# cv_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary, registered test by test with CTest. Label "unit" marks
# tests that also run under the sanitizers.
function(cv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_compile_options(test_${name} PRIVATE ${CORVANTIS_WARNINGS})
  target_compile_definitions(test_${name} PRIVATE
    CORVANTIS_VECTORS_DIR="${CMAKE_SOURCE_DIR}/tests/vectors")
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(test_${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# cv_bench(<name> SOURCES ... [DEPS ...])
function(cv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${CORVANTIS_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# cv_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target, fuzz_<name>.
function(cv_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${CORVANTIS_FUZZ_COVERAGE})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# cv_fuzz_family(<define> TARGETS ... SOURCES ... [DEPS ...]): one harness
# built as several libFuzzer targets, fuzz_<target>; each is compiled with
# <define> set to its 1-based place in TARGETS, which picks what it reads.
function(cv_fuzz_family define)
  cmake_parse_arguments(ARG "" "" "TARGETS;SOURCES;DEPS" ${ARGN})
  set(index 1)
  foreach(target ${ARG_TARGETS})
    cv_fuzz(${target} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
    target_compile_definitions(fuzz_${target} PRIVATE ${define}=${index})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
