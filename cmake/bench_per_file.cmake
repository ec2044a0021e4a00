# Included from bench/<component>/CMakeLists.txt: one benchmark program per *_bench.cpp file.
file(GLOB component_benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
foreach(bench_source ${component_benches})
  get_filename_component(stem ${bench_source} NAME_WE)
  string(REGEX REPLACE "_bench$" "" stem ${stem})
  cv_bench(${component}_${stem} SOURCES ${bench_source} DEPS ${component_deps})
endforeach()
