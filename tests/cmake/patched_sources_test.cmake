# How our additions are applied to third-party sources (the tensor library's patches, the HTTP
# library's): a patch's description above its first file header is no part of it, and a hunk
# applies only where its whole context stands at the line it names: one that needs fuzz or
# lands at an offset is refused. Run as
# cmake -DSCRATCH=<folder in the build tree> -P patched_sources_test.cmake; the folder is removed.

cmake_minimum_required(VERSION 3.25)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
file(REMOVE_RECURSE "${SCRATCH}")

# ops.c: two functions opening with the same early return, at lines 1-6 and 7-12.
set(pristine "${SCRATCH}/pristine")
file(WRITE "${pristine}/CMakeLists.txt" "# stand-in\n")
file(WRITE "${pristine}/src/ops.c" "void first(int ith) {
    if (ith != 0) {
        return;
    }
    work_first();
}
void second(int ith) {
    if (ith != 0) {
        return;
    }
    work_second();
}
")
file(WRITE "${SCRATCH}/overlay/src/added.c" "int added;\n")

# prepare_case(<name> <expected> <description> <first context line> <line named>): prepares the
# stand-in with one patch that drops second()'s early return, opening with the description and
# naming the line given for its hunk, whose first context line is the one given. <expected> is
# "applied" or how the error goes on after the patch's path.
function(prepare_case name expected description context line)
  set(case "${SCRATCH}/${name}")
  set(patch "${case}/0001-${name}.patch")
  file(WRITE "${patch}" "${description}--- a/src/ops.c
+++ b/src/ops.c
@@ -${line},6 +${line},3 @@
 ${context}
-    if (ith != 0) {
-        return;
-    }
     work_second();
 }
")
  file(WRITE "${case}/run.cmake" "include(${root}/cmake/QuillmarshPatchedSources.cmake)
quillmarsh_prepare_patched_sources(NAME ggml STAMP CMakeLists.txt PRISTINE \"${pristine}\" OVERLAY \"${SCRATCH}/overlay\" PATCHES \"${patch}\"
  OUT \"${case}/out\" WORK \"${case}/work\")
")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${case}/run.cmake"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
  if(NOT expected STREQUAL "applied")
    string(FIND "${errors}" "ggml patch ${patch} ${expected}" at)
    if(result EQUAL 0 OR at LESS 0)
      message(SEND_ERROR "${name}: expected \"${expected}\", got (${result}): ${errors}")
    endif()
    return()
  endif()
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${name}: the patch was refused: ${errors}")
    return()
  endif()
  file(READ "${case}/out/src/ops.c" patched)
  if(NOT patched STREQUAL "${expected_ops}")
    message(SEND_ERROR "${name}: patched into\n${patched}")
  endif()
  if(NOT EXISTS "${case}/out/src/added.c")
    message(SEND_ERROR "${name}: the overlay's file is missing")
  endif()
endfunction()

set(expected_ops [=[void first(int ith) {
    if (ith != 0) {
        return;
    }
    work_first();
}
void second(int ith) {
    work_second();
}
]=])
prepare_case(described applied "Drops the early return of second(): every thread takes a share.
Covered by no test: a stand-in.

" "void second(int ith) {" 7)
# The first context line is not the file's: it applies only with a fuzz of 1.
prepare_case(fuzzy "does not apply" "" "void second(int thread) {" 7)
# The whole context, but three lines below the line named.
prepare_case(offset "applies away from the lines it names" "" "void second(int ith) {" 4)
file(REMOVE_RECURSE "${SCRATCH}")
