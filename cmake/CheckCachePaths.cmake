# cmake -DCOMPILE_COMMANDS=<file> -DROOTS=<folder|folder> -P CheckCachePaths.cmake
# Fails when a compile command defines a macro as a path inside one of the checkout's folders:
# such a command differs between checkouts, so the compiler cache never serves it to another
# one. Only the test-paths source holds the roots, by design (tests/support/test_paths).
file(STRINGS "${COMPILE_COMMANDS}" commands REGEX "\"command\":")
set(offending "")
string(REPLACE "|" ";" roots "${ROOTS}")
foreach(root IN LISTS roots)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" root_pattern "${root}")
  foreach(command IN LISTS commands)
    if(command MATCHES " -D[A-Za-z0-9_]+=[^ ]*${root_pattern}[/\\\\\" ]"
       AND NOT command MATCHES "test_paths/test_paths\\.cpp")
      string(REGEX MATCH " -o [^ ]+" object "${command}")
      list(APPEND offending "${object}")
    endif()
  endforeach()
endforeach()
if(offending)
  list(REMOVE_DUPLICATES offending)
  list(JOIN offending "\n  " offending)
  message(FATAL_ERROR "absolute checkout paths in macro definitions (use quillmarsh_path_definition):\n  ${offending}")
endif()
