# Writes OUT/compile_commands.json: IN's entries, the first one of each file only.
# A test fixture is compiled into every test program that uses it; clang-tidy
# would check it once per entry, which made the fixtures the longest part of
# the run.  Usage: cmake -DIN=file -DOUT=dir -P scripts/tidy-compdb.cmake
cmake_minimum_required(VERSION 3.19)
file(READ "${IN}" db)
string(JSON count LENGTH "${db}")
math(EXPR last "${count} - 1")
set(seen "")
set(kept "")
foreach(i RANGE ${last})
  string(JSON entry GET "${db}" ${i})
  string(JSON path GET "${entry}" file)
  if(NOT path IN_LIST seen)
    list(APPEND seen "${path}")
    string(APPEND kept ",\n${entry}")
  endif()
endforeach()
string(SUBSTRING "${kept}" 1 -1 kept)
file(WRITE "${OUT}/compile_commands.json" "[${kept}\n]\n")
