# Two files of one test program that define the same full test name in different namespaces: each
# file's entry and the program's own check must fail and name both files, while the entry of a
# third file still runs its test. Builds a scratch project with the tree's test helpers and main.
# Run as cmake -DSCRATCH=<folder in the build tree> -DGENERATOR=<CMake generator>
# -DCXX=<C++ compiler> [-DLAUNCHER=<compiler cache>] -P duplicate_test_names_test.cmake; the folder
# is removed.

cmake_minimum_required(VERSION 3.25)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(source "${SCRATCH}/project")
file(REMOVE_RECURSE "${SCRATCH}")

file(WRITE "${source}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(names LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
enable_testing()
find_package(GTest REQUIRED)
add_library(quillmarsh_test_main STATIC ${root}/tests/support/test_main/test_main.cpp)
target_link_libraries(quillmarsh_test_main PUBLIC GTest::gtest)
foreach(library quillmarsh_test_errors quillmarsh_test_paths)
  add_library(\${library} INTERFACE)
endforeach()
set(QUILLMARSH_HAVE_LLD FALSE CACHE BOOL \"\")
include(${root}/cmake/QuillmarshTargets.cmake)
add_subdirectory(tests/area)
")
file(WRITE "${source}/tests/area/CMakeLists.txt" "quillmarsh_add_test_dir(LABELS area)\n")
file(WRITE "${source}/tests/area/first_test.cpp" "#include <gtest/gtest.h>
namespace first {
TEST(DuplicateSuite, SameName) {}
}  // namespace first
TEST(FirstSuite, Own) {}
")
file(WRITE "${source}/tests/area/second_test.cpp" "#include <gtest/gtest.h>
namespace second {
TEST(DuplicateSuite, SameName) {}
}  // namespace second
")
file(WRITE "${source}/tests/area/third_test.cpp" "#include <gtest/gtest.h>
TEST(ThirdSuite, Own) {}
")

set(launcher "")
if(LAUNCHER)
  set(launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${source}" -B "${source}/build" -G "${GENERATOR}"
    -DCMAKE_CXX_COMPILER=${CXX} ${launcher} -DCMAKE_BUILD_TYPE=Debug
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configuration failed: ${output}${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${source}/build" -j 2
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the build failed: ${output}${errors}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --output-on-failure
  WORKING_DIRECTORY "${source}/build"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(APPEND output "${errors}")

# <entry>|<passes or fails>
set(outcomes
  "area_first_test|fails"
  "area_second_test|fails"
  "area_third_test|passes"
  "tests_area_sources|fails")
foreach(entry IN LISTS outcomes)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 expected)
  if(output MATCHES " ${name} \\.+ *Passed")
    set(found passes)
  elseif(output MATCHES " ${name} \\.+\\*\\*\\*Failed")
    set(found fails)
  else()
    set(found "did not run")
  endif()
  if(NOT found STREQUAL expected)
    message(SEND_ERROR "${name} ${found}, expected: it ${expected}\n${output}")
  endif()
endforeach()
# Once from each entry of the pair and once from the program's check.
string(REGEX MATCHALL
  "DuplicateSuite\\.SameName is written in tests/area/(first_test\\.cpp and tests/area/second|second_test\\.cpp and tests/area/first)_test\\.cpp"
  reports "${output}")
list(LENGTH reports count)
if(NOT count EQUAL 3)
  message(SEND_ERROR "expected three reports naming both files, found ${count}:\n${output}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
