# Which test files quillmarsh_write_batches lets share a unit: files that would not compile
# together must be kept apart, files that would must not be (each unit parses GoogleTest again).
# Run as cmake -DSCRATCH=<folder in the build tree> -P batches_test.cmake; the folder is removed.

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/QuillmarshBatches.cmake)

set(QUILLMARSH_TEST_BATCH_SIZE 12)
set(failures 0)

# quillmarsh_batches_case(<name> <together|apart> <file>=<text>... )
# Writes the files under a fresh tests/ tree (in the text "|" ends a line and "@" stands for a
# semicolon), batches the .cpp files in their order and checks whether they shared one unit.
function(quillmarsh_batches_case name expected)
  set(root "${SCRATCH}/${name}")
  file(REMOVE_RECURSE "${root}")
  set(sources "")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" at)
    if(at LESS 1)
      message(FATAL_ERROR "${name}: \"${entry}\" is not <file>=<text> (a semicolon must be written @)")
    endif()
    string(SUBSTRING "${entry}" 0 ${at} file)
    math(EXPR text_at "${at} + 1")
    string(SUBSTRING "${entry}" ${text_at} -1 text)
    string(REPLACE "|" "\n" text "${text}")
    string(REPLACE "@" ";" text "${text}")
    file(WRITE "${root}/tests/area/${file}" "${text}\n")
    if(file MATCHES "\\.cpp$")
      list(APPEND sources "${root}/tests/area/${file}")
    endif()
  endforeach()
  set(PROJECT_SOURCE_DIR "${root}")
  set(CMAKE_CURRENT_BINARY_DIR "${root}/build")
  quillmarsh_write_batches(case units ${sources})
  list(LENGTH units count)
  if(count EQUAL 1)
    set(actual together)
  else()
    set(actual apart)
  endif()
  if(NOT actual STREQUAL expected)
    message(SEND_ERROR "${name}: the files were batched ${actual}, expected ${expected}")
  endif()
  file(REMOVE_RECURSE "${root}")
endfunction()

set(header_helper "h.h=#pragma once|namespace area {|inline std::string read_file(const std::string& p) { return p@ }|}")

# Tests of one suite and name in two files are one class defined twice.
quillmarsh_batches_case(same_test apart
  "a_test.cpp=TEST(Suite, Name) {}" "b_test.cpp=TEST(Suite, Name) {}")
quillmarsh_batches_case(same_fixture_test apart
  "a_test.cpp=TEST_F(Fixture, Name) {}" "b_test.cpp=TEST(Fixture, Name) {}")
quillmarsh_batches_case(other_tests together
  "a_test.cpp=TEST(Suite, One) {}" "b_test.cpp=TEST(Suite, Two) {}")
quillmarsh_batches_case(same_instantiation apart
  "a_test.cpp=INSTANTIATE_TEST_SUITE_P(Cases, Suite, values)" "b_test.cpp=INSTANTIATE_TEST_SUITE_P(Cases, Suite, other)")
# A helper a file declares, and a header a later file includes calling its own helper of that
# name unqualified: the call would be ambiguous.
quillmarsh_batches_case(own_helper_and_header_helper apart
  "a_test.cpp=std::string read_file(const std::string& path) {}|TEST(A, One) {}"
  "${header_helper}"
  "b_test.cpp=#include \"tests/area/h.h\"|TEST(B, One) {}")
# The same through a header that includes the one declaring the helper.
quillmarsh_batches_case(helper_of_an_included_header apart
  "a_test.cpp=std::string read_file(const std::string& path) {}|TEST(A, One) {}"
  "${header_helper}"
  "g.h=#pragma once|#include \"h.h\""
  "b_test.cpp=#include \"g.h\"|TEST(B, One) {}")
# Two files including one header share its helpers.
quillmarsh_batches_case(one_header_shared together
  "${header_helper}"
  "a_test.cpp=#include \"tests/area/h.h\"|TEST(A, One) {}"
  "b_test.cpp=#include \"h.h\"|TEST(B, One) {}")
# A using-declaration of the header's helper names the header's entity, however qualified.
quillmarsh_batches_case(using_the_header_helper together
  "${header_helper}"
  "a_test.cpp=#include \"tests/area/h.h\"|TEST(A, One) {}"
  "b_test.cpp=#include \"tests/area/h.h\"|using area::read_file@|TEST(B, One) {}")
# Two headers declaring one name are two entities.
quillmarsh_batches_case(two_headers_one_name apart
  "${header_helper}"
  "k.h=#pragma once|namespace other {|inline int read_file(int n) { return n@ }|}"
  "a_test.cpp=#include \"tests/area/h.h\"|TEST(A, One) {}"
  "b_test.cpp=#include \"tests/area/k.h\"|TEST(B, One) {}")

# A file that declares a helper of the header's name, and a later file that brings in the
# header's helper by a using-declaration in the same namespace: both names meet in one scope, even
# when the first file includes the header too (for a base class of its own helper).
quillmarsh_batches_case(own_helper_and_header_helper_brought_in apart
  "${header_helper}"
  "a_test.cpp=#include \"tests/area/h.h\"|struct read_file : other {}@|TEST(A, One) {}"
  "b_test.cpp=#include \"tests/area/h.h\"|using area::read_file@|TEST(B, One) {}")

# The cases removed their trees; the folder they shared goes too.
file(REMOVE_RECURSE "${SCRATCH}")
