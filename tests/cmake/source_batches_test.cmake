# Which of a library's sources quillmarsh_batch_sources compiles together: a file-scope
# using-directive reaches every file after it in a unit, so sources with directives share units only
# with sources that have the very same ones, and a source with a macro of its own stays alone.
# Run as cmake -DSCRATCH=<folder in the build tree> -DGENERATOR=<CMake generator>
# -P source_batches_test.cmake; the folder is removed.

cmake_minimum_required(VERSION 3.25)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(source "${SCRATCH}/project")
file(REMOVE_RECURSE "${SCRATCH}")

# <file stem>|<its first lines> ("|" ends a line, "@" stands for ";"); each file declares a
# function of its own stem, so no name keeps two files apart.
set(files
  "one_a|using namespace one@"
  "one_b|using namespace one@"
  "one_and_two|using namespace one@|using namespace two@"
  "two_a|using namespace two@"
  "two_and_one|using namespace two@|using namespace one@"
  "plain_a|"
  "plain_b|"
  "macro|#define QUILLMARSH_TEST_MACRO 1")
string(ASCII 59 semicolon)
set(stems "")
foreach(entry IN LISTS files)
  string(FIND "${entry}" "|" at)
  string(SUBSTRING "${entry}" 0 ${at} stem)
  math(EXPR text_at "${at} + 1")
  string(SUBSTRING "${entry}" ${text_at} -1 text)
  string(REPLACE "|" "\n" text "${text}")
  string(REPLACE "@" "${semicolon}" text "${text}")
  file(WRITE "${source}/${stem}.cpp" "${text}\nint ${stem}_value() { return 1; }\n")
  list(APPEND stems ${stem}.cpp)
endforeach()
# The compiler is not probed: nothing is compiled.
file(WRITE "${source}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
set(CMAKE_CXX_COMPILER_FORCED TRUE)
project(batches LANGUAGES CXX)
set(QUILLMARSH_HAVE_LLD FALSE CACHE BOOL \"\")
include(${root}/cmake/QuillmarshTargets.cmake)
add_library(area STATIC ${stems})
quillmarsh_batch_sources(area)
")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${source}" -B "${source}/build" -G "${GENERATOR}"
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configuration failed: ${errors}")
endif()

# Each unit as the stems of its files, sorted and joined by "+"; a source compiled alone as its stem.
file(GLOB units "${source}/build/*_batch_*.cpp")
set(found "")
foreach(unit IN LISTS units)
  file(STRINGS "${unit}" includes REGEX "^#include")
  list(TRANSFORM includes REPLACE "^#include \".*/([a-z_]+)\\.cpp\"$" "\\1")
  list(SORT includes)
  list(JOIN includes "+" joined)
  list(APPEND found "${joined}")
endforeach()
file(STRINGS "${source}/build/build.ninja" alone REGEX "^build [^ ]*/area\\.dir/[a-z_]+\\.cpp\\.o:")
list(TRANSFORM alone REPLACE "^build [^ ]*/area\\.dir/([a-z_]+)\\.cpp\\.o:.*$" "\\1")
list(APPEND found ${alone})
list(SORT found)
# The order of the directives in a file does not matter; their set does.
set(expected macro one_a+one_b one_and_two+two_and_one plain_a+plain_b two_a)
if(NOT found STREQUAL expected)
  message(SEND_ERROR "units ${found}, expected ${expected}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
