# Writes <precompiled header>.sum, which the compiler cache hashes in place of the precompiled
# header itself: the compiled form differs from build to build, and would make every test file
# miss the cache in another checkout. The sum is the preprocessed text of the header (system
# headers and the test path declarations), the same wherever the tree is, changing with them.
# cmake -DCOMPILER=c++ -DSTANDARD=20 -DINCLUDE=<source tree> -DHEADER=cmake_pch.hxx -DSUM=cmake_pch.hxx.gch.sum
#   -P write_pch_sum.cmake
execute_process(COMMAND "${COMPILER}" -std=c++${STANDARD} -DNDEBUG -I "${INCLUDE}" -w -E -P -x c++ "${HEADER}"
  OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "write_pch_sum: could not preprocess ${HEADER}")
endif()
string(SHA256 sum "${COMPILER} ${STANDARD}\n${text}")
file(WRITE "${SUM}" "${sum}\n")
