# How test folders build into a group's program: each file of the sibling folders stays its own
# entry running the one program, and a folder whose own settings the program would not take is
# refused when the tree is configured. Run as cmake -DSCRATCH=<folder in the build tree>
# -DGENERATOR=<CMake generator> -P program_groups_test.cmake; the folder is removed.

cmake_minimum_required(VERSION 3.25)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

# quillmarsh_groups_case(<name> <expected> <tests CMakeLists text> <folder>=<its CMakeLists text>...)
# Configures a project of the folders under tests/ ("|" ends a line); <expected> is "configured"
# or the start of the error the configuration must stop with. Each folder holds <leaf>_test.cpp.
function(quillmarsh_groups_case name expected tests_text)
  set(source "${SCRATCH}/${name}")
  file(REMOVE_RECURSE "${source}")
  # Stand-ins for the libraries every test program links; the compiler is not probed (nothing is
  # compiled).
  file(WRITE "${source}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
set(CMAKE_CXX_COMPILER_FORCED TRUE)
project(groups LANGUAGES CXX)
enable_testing()
foreach(library GTest::gtest GTest::gmock)
  add_library(\${library} INTERFACE IMPORTED)
endforeach()
foreach(library quillmarsh_test_main quillmarsh_test_errors quillmarsh_test_paths)
  add_library(\${library} INTERFACE)
endforeach()
set(QUILLMARSH_HAVE_LLD FALSE CACHE BOOL \"\")
include(${root}/cmake/QuillmarshTargets.cmake)
add_subdirectory(tests)
")
  string(REPLACE "|" "\n" tests_text "${tests_text}")
  file(WRITE "${source}/tests/CMakeLists.txt" "${tests_text}\n")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} folder)
    math(EXPR text_at "${at} + 1")
    string(SUBSTRING "${entry}" ${text_at} -1 text)
    string(REPLACE "|" "\n" text "${text}")
    get_filename_component(leaf "${folder}" NAME)
    file(WRITE "${source}/tests/${folder}/CMakeLists.txt" "${text}\n")
    file(WRITE "${source}/tests/${folder}/${leaf}_test.cpp" "TEST(${leaf}, Runs) {}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${source}" -B "${source}/build" -G "${GENERATOR}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
  if(expected STREQUAL "configured")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: the configuration failed: ${errors}")
    endif()
  else()
    string(FIND "${errors}" "${expected}" at)
    if(result EQUAL 0 OR at LESS 0)
      message(SEND_ERROR "${name}: expected the error \"${expected}\", got (${result}): ${errors}")
    endif()
  endif()
  set(case_build "${source}/build" PARENT_SCOPE)
endfunction()

set(unit "quillmarsh_add_test_dir(LABELS")
set(group "quillmarsh_test_program_group(joint area/a area/b)")
set(folders "quillmarsh_add_subdirectories(area/a area/b)")

# Two sibling folders, one program: each folder's file runs it through an entry of its own,
# filtered to that file, with that folder's label.
quillmarsh_groups_case(one_program configured "${group}|${folders}"
  "area/a=${unit} alpha)" "area/b=${unit} beta)")
foreach(folder a b)
  file(READ "${case_build}/tests/area/${folder}/CTestTestfile.cmake" entries)
  if(NOT entries MATCHES "tests_area_joint\" \"--source=tests/area/${folder}/${folder}_test.cpp\"")
    message(SEND_ERROR "one_program: area/${folder}'s entry does not run its file in the group's program: ${entries}")
  endif()
endforeach()
# A folder-wide include folder of the second folder would not reach the program the first made.
quillmarsh_groups_case(folder_settings "area/b: folder-wide compile settings of its own would not reach the files of tests_area_joint"
  "${group}|${folders}" "area/a=${unit} alpha)" "area/b=include_directories(extra)|${unit} beta)")
# The program has one optimisation level.
quillmarsh_groups_case(levels "area/b: its test code compiles at -O0, the other files of tests_area_joint at -O1"
  "set(QUILLMARSH_TEST_UNOPTIMIZED_DIRS area/b)|${group}|${folders}" "area/a=${unit} alpha)" "area/b=${unit} beta)")
# Only siblings: the program is kept in their parent's build folder.
quillmarsh_groups_case(siblings "quillmarsh_test_program_group(joint): other/b is not a sibling"
  "quillmarsh_test_program_group(joint area/a other/b)" "area/a=${unit} alpha)")

file(REMOVE_RECURSE "${SCRATCH}")
