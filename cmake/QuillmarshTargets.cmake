# Shared target helpers: warnings for our own code, the area libraries and their tests.

add_library(quillmarsh_warnings INTERFACE)
target_compile_options(quillmarsh_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
# Our own code builds warning-free, and CI keeps it so; third-party code (ggml, the test and
# benchmark libraries) never links this target. Instrumented builds add their own diagnostics,
# so they only warn.
include(CMakeDependentOption)
cmake_dependent_option(QUILLMARSH_WERROR "Treat warnings in the project's own code as errors" ON
  "NOT QUILLMARSH_SANITIZE;NOT QUILLMARSH_FUZZING" OFF)
if(QUILLMARSH_WERROR)
  target_compile_options(quillmarsh_warnings INTERFACE -Werror)
endif()
# Shadowed locals are the bugs worth a warning; clang has no local-only form of the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(quillmarsh_warnings INTERFACE -Wshadow=local)
endif()

# Test and benchmark programs are many, and each links the static engine areas: LLVM's linker
# does those links in a fraction of the time of the default one. The shipped programs keep the
# toolchain's default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUILLMARSH_HAVE_LLD)
set(QUILLMARSH_TEST_LINK_OPTIONS "")
if(QUILLMARSH_HAVE_LLD)
  set(QUILLMARSH_TEST_LINK_OPTIONS -fuse-ld=lld)
endif()

# The link option that makes a shared library or module resolve every symbol it uses itself. Not
# in clang's sanitizer builds: clang links its sanitizer runtimes into programs only, and a
# library's calls into them are resolved from the program that loads it (GCC links the runtimes
# into libraries too, so its sanitizer builds keep the check).
set(QUILLMARSH_NO_UNDEFINED_LINK_OPTIONS -Wl,--no-undefined)
if(QUILLMARSH_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QUILLMARSH_NO_UNDEFINED_LINK_OPTIONS "")
endif()

# Adds each listed subdirectory that exists (areas appear as they are built).
function(quillmarsh_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# engine_add_area(NAME engine_io SOURCES a.cpp b.cpp DEPS engine_debug PUBLIC_LIBS ... PRIVATE_LIBS ...)
# One static library per engine area; DEPS name the lower areas it builds on. An area with
# no sources yet (headers only) is an interface library with the same place in the graph.
function(engine_add_area)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT A_SOURCES)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} ${A_PUBLIC_LIBS})
    return()
  endif()
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS} quillmarsh_warnings)
  quillmarsh_batch_sources(${A_NAME})
endfunction()

# Sources of a library or program compiled together in units of up to this many files: most of a
# source's compile time is spent on the standard and ggml headers it shares with its neighbours.
set(QUILLMARSH_SOURCE_BATCH_SIZE 8 CACHE STRING "Sources of one target compiled together in one unit (1: each alone)")

# quillmarsh_batch_sources(<target>)
# Compiles the target's C++ sources in batches (quillmarsh_write_batches STRICT), once the
# current CMakeLists has been read, so per-file settings made after the target are seen. A source
# with settings of its own (compile options, definitions, include folders) is compiled alone, as is
# one whose file-scope pragmas, #define or #undef would reach the files after it (or, for a macro
# that must precede an include, be pre-empted by a file before it). Sources with file-scope
# using-directives share units only with sources that have the very same ones: a family of files
# that all open one namespace (the C interface's) costs its headers once, not once per file.
function(quillmarsh_batch_sources target)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL quillmarsh_batch_sources_now [[${target}]])")
endfunction()

function(quillmarsh_batch_sources_now target)
  if(QUILLMARSH_SOURCE_BATCH_SIZE LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batched "")
  # Sources with using-directives, by their directives: directive_sets holds each distinct set
  # once, directive_<n> the sources of the n-th.
  set(directive_sets "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^\\$<")
      list(APPEND kept "${src}")
      continue()
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set(own_settings FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${path}" ${property})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    set(reaching "")
    set(directives "")
    if(NOT own_settings)
      file(STRINGS "${path}" reaching REGEX "^(#[ \t]*pragma|#[ \t]*define|#[ \t]*undef)")
      # The namespaces named, without the semicolons that would split the list.
      file(STRINGS "${path}" directives REGEX "^using namespace [A-Za-z0-9_:]+ *;")
      list(TRANSFORM directives REPLACE "^using namespace ([A-Za-z0-9_:]+).*$" "\\1")
    endif()
    if(own_settings OR reaching)
      list(APPEND kept "${src}")
    elseif(directives)
      list(REMOVE_DUPLICATES directives)
      list(SORT directives)
      string(JOIN "|" key ${directives})
      list(FIND directive_sets "${key}" index)
      if(index EQUAL -1)
        list(LENGTH directive_sets index)
        list(APPEND directive_sets "${key}")
      endif()
      list(APPEND directive_${index} "${path}")
    else()
      list(APPEND batched "${path}")
    endif()
  endforeach()
  # Each group is batched on its own; a group of one source keeps it as it is.
  set(units "")
  set(groups "")
  list(LENGTH batched count)
  if(count LESS 2)
    list(APPEND kept ${batched})
  else()
    list(APPEND groups "${target}|batched")
  endif()
  list(LENGTH directive_sets set_count)
  if(set_count GREATER 0)
    math(EXPR last "${set_count} - 1")
    foreach(index RANGE ${last})
      list(LENGTH directive_${index} count)
      if(count LESS 2)
        list(APPEND kept ${directive_${index}})
      else()
        list(APPEND groups "${target}_using_${index}|directive_${index}")
      endif()
    endforeach()
  endif()
  if(NOT groups)
    return()
  endif()
  foreach(group IN LISTS groups)
    string(REPLACE "|" ";" group "${group}")
    list(GET group 0 prefix)
    list(GET group 1 files)
    quillmarsh_write_batches(${prefix} group_units STRICT ${${files}})
    list(APPEND units ${group_units})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  # GCC takes an included source for a header and warns when a class there holds a type of the
  # file's anonymous namespace, which in a source of its own is fine.
  set(batch_units ${units})
  list(FILTER batch_units INCLUDE REGEX "_batch_[0-9]+\\.cpp$")
  if(batch_units AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batch_units} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
endfunction()

# quillmarsh_path_definition(<target> <PRIVATE|PUBLIC|INTERFACE> <MACRO> <absolute path>)
# Defines MACRO as the path, for tests and benchmarks. The path may be a generator expression
# such as $<TARGET_FILE:...>. The compiler sees it relative to the build or source tree and
# resolved at run time (tests/support/test_paths), so no checkout's absolute path reaches the
# compiler and the compiler cache serves one checkout's objects to another.
function(quillmarsh_path_definition target scope macro path)
  # A test file's own name stands for the directory program it is built into.
  get_property(program TARGET ${target} PROPERTY QUILLMARSH_TEST_PROGRAM)
  if(program)
    set(target ${program})
  endif()
  string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
  string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" in_source)
  if(path MATCHES "^\\$<" OR in_build EQUAL 0)
    set(value "::quillmarsh::test_paths::in_build_tree(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>\")")
  elseif(in_source EQUAL 0)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
    set(value "::quillmarsh::test_paths::in_source_tree(\"${relative}\")")
  else()
    message(FATAL_ERROR "quillmarsh_path_definition: ${path} is in neither the source nor the build tree")
  endif()
  target_compile_definitions(${target} ${scope} "${macro}=${value}")
  target_link_libraries(${target} ${scope} quillmarsh_test_paths)
endfunction()

# The optimisation level of the test code in <folder> into <out>.
# Test code itself gains nothing from -O3 but costs CI most of its compile time (GoogleTest and
# GoogleMock expand into a lot of code); the libraries under test keep the release flags. Test
# folders listed in QUILLMARSH_TEST_UNOPTIMIZED_DIRS (their tests spend their time in those
# libraries, in servers or on files) compile at -O0: a tenth less to compile, and their run time
# is the same.
function(quillmarsh_test_level folder out)
  set(level -O1)
  foreach(dir IN LISTS QUILLMARSH_TEST_UNOPTIMIZED_DIRS)
    string(FIND "${folder}/" "${PROJECT_SOURCE_DIR}/tests/${dir}/" at)
    if(at EQUAL 0)
      set(level -O0)
    endif()
  endforeach()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

# The compile and link settings every test program shares. The optimisation level follows the
# test folder given (the current one unless given), and is kept in QUILLMARSH_TEST_LEVEL.
function(quillmarsh_test_program_settings target)
  set(folder "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARGC GREATER 1)
    set(folder "${ARGV1}")
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock quillmarsh_test_main quillmarsh_test_errors quillmarsh_warnings)
  quillmarsh_test_level("${folder}" level)
  set_property(TARGET ${target} PROPERTY QUILLMARSH_TEST_LEVEL ${level})
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${level}>)
  quillmarsh_path_definition(${target} PRIVATE QUILLMARSH_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()

# The test main's arguments for the entries of the current folder: the engine's tests run on a
# thread with a 512 KiB stack, what macOS gives a thread that does not ask for more, since a caller
# of the C interface may call it on one. A sanitizer's frames are several times larger, so its
# builds keep the main thread's stack.
function(quillmarsh_test_stack_arguments out)
  set(args "")
  if(NOT QUILLMARSH_SANITIZE AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests/engine(/|$)")
    set(args --stack-kib=512)
  endif()
  set(${out} ${args} PARENT_SCOPE)
endfunction()

# quillmarsh_add_test(NAME io_json_test SOURCES json_test.cpp LIBS engine_io LABELS io)
# A GoogleTest executable of its own, one CTest entry, labelled by area.
function(quillmarsh_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  quillmarsh_test_program_settings(${T_NAME})
  quillmarsh_test_stack_arguments(stack_args)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${stack_args} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# quillmarsh_add_bench(NAME bench_quants SOURCES quants_bench.cpp LIBS ggml)
function(quillmarsh_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark quillmarsh_warnings)
endfunction()

# Test files compiled together in one translation unit: each file's GoogleTest and standard
# headers are parsed once per batch instead of once per file, and a touched file rebuilds only
# its own batch. Every unit parses GoogleTest, GoogleMock and its area's headers again, about
# half of what a unit costs, so units are large; name clashes, not the size, split most folders.
set(QUILLMARSH_TEST_BATCH_SIZE 12 CACHE STRING "Test files compiled together in one unit")

# How files are grouped into units: quillmarsh_write_batches and the name rules behind it.
include(${CMAKE_CURRENT_LIST_DIR}/QuillmarshBatches.cmake)

# quillmarsh_test_program_group(<name> <folder>...)
# Sibling test folders (under tests/, with one parent) whose files build into one program, as a
# tree's do: named after the parent and <name> (tests/engine and "unoptimized":
# tests_engine_unoptimized), kept in the parent's build folder, and batched once the current
# folder, which must add the sibling folders, has been read. The folders' test code must share its
# compile settings (the optimisation level of quillmarsh_test_level): the program has one set.
function(quillmarsh_test_program_group name)
  set(parent "")
  foreach(folder IN LISTS ARGN)
    get_filename_component(folder_parent "${folder}" DIRECTORY)
    if(parent STREQUAL "")
      set(parent "${folder_parent}")
    elseif(NOT folder_parent STREQUAL parent)
      message(FATAL_ERROR "quillmarsh_test_program_group(${name}): ${folder} is not a sibling of the group's other folders")
    endif()
    set_property(GLOBAL PROPERTY QUILLMARSH_TEST_PROGRAM_GROUP_${folder} "${name}" "${CMAKE_CURRENT_SOURCE_DIR}")
  endforeach()
endfunction()

# quillmarsh_add_test_dir(LIBS engine_audio LABELS audio [ALONE stem...])
# The *_test.cpp files of the current directory build into one program, named after the
# directory (tests/engine/io: tests_engine_io, left in QUILLMARSH_TEST_PROGRAM), compiled in
# batches and linked once. A directory inside one of QUILLMARSH_TEST_PROGRAM_TREES (folders under
# tests/) adds its files to the program of that tree instead, named after the tree's folder, with
# its LIBS; the tree's files are batched together once the tree's folder has been read. A folder
# of a quillmarsh_test_program_group adds them to the group's program likewise. Every file
# stays its own CTest entry, named <label>_<file stem> with its own directory's labels, which runs
# only that file's tests in a process of its own (tests/support/test_main). Each entry's name is
# also a build target that builds the program, and quillmarsh_path_definition accepts it for the
# program. Files named under ALONE (by stem) are programs of their own, named like their entries,
# for what must not reach the other files: link options, a symbol wrap.
# Several people can add tests to one area without editing CMake.
function(quillmarsh_add_test_dir)
  cmake_parse_arguments(D "" "" "LIBS;LABELS;ALONE" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  list(GET D_LABELS 0 prefix)
  string(REPLACE "-" "_" prefix "${prefix}")
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")

  # The folder the program is named after and kept in, and the folder whose end batches it.
  set(program_dir "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(tree IN LISTS QUILLMARSH_TEST_PROGRAM_TREES)
    string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/${tree}/" at)
    if(at EQUAL 0)
      set(program_dir "${PROJECT_SOURCE_DIR}/tests/${tree}")
    endif()
  endforeach()
  set(finish_dir "${program_dir}")
  file(RELATIVE_PATH program "${PROJECT_SOURCE_DIR}" "${program_dir}")
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  get_property(group GLOBAL PROPERTY QUILLMARSH_TEST_PROGRAM_GROUP_${folder})
  if(group)
    list(GET group 1 finish_dir)
    get_filename_component(program_dir "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
    list(GET group 0 group_name)
    file(RELATIVE_PATH program "${PROJECT_SOURCE_DIR}" "${program_dir}/${group_name}")
  endif()
  string(MAKE_C_IDENTIFIER "${program}" program)

  set(batched "")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    if(stem IN_LIST D_ALONE)
      quillmarsh_add_test(NAME ${prefix}_${stem} SOURCES ${src} LIBS ${D_LIBS} LABELS ${D_LABELS})
    else()
      list(APPEND batched "${src}")
    endif()
  endforeach()
  if(NOT batched)
    return()
  endif()

  # The program takes the folder-wide settings (include_directories, add_compile_options, ...)
  # of the folder it was made in only: another folder's own would not reach its files.
  set(folder_settings "")
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS)
    get_property(value DIRECTORY PROPERTY ${property})
    string(APPEND folder_settings "${property}=${value} ")
  endforeach()
  if(NOT TARGET ${program})
    # Made by the first folder with tests of a tree or group, but kept in the program's build folder.
    add_executable(${program})
    file(RELATIVE_PATH program_build_dir "${PROJECT_SOURCE_DIR}" "${program_dir}")
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${program_build_dir}")
    quillmarsh_test_program_settings(${program})
    set_property(TARGET ${program} PROPERTY QUILLMARSH_TEST_FOLDER_SETTINGS "${folder_settings}")
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${finish_dir}]] CALL quillmarsh_finish_test_program [[${program}]])")
  endif()
  get_property(program_settings TARGET ${program} PROPERTY QUILLMARSH_TEST_FOLDER_SETTINGS)
  if(NOT folder_settings STREQUAL program_settings)
    message(FATAL_ERROR "${dir}: folder-wide compile settings of its own would not reach the files of ${program}, "
      "made in another folder: set them on \${QUILLMARSH_TEST_PROGRAM}")
  endif()
  quillmarsh_test_level("${CMAKE_CURRENT_SOURCE_DIR}" level)
  get_property(program_level TARGET ${program} PROPERTY QUILLMARSH_TEST_LEVEL)
  if(NOT level STREQUAL program_level)
    message(FATAL_ERROR "${dir}: its test code compiles at ${level}, the other files of ${program} at ${program_level}")
  endif()
  target_link_libraries(${program} PRIVATE ${D_LIBS})
  # The program's own check carries the labels of its folder's entries, and the area label of
  # the other folders of its tree.
  set(labels ${D_LABELS})
  if(NOT program_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    list(GET D_LABELS 0 labels)
  endif()
  set_property(TARGET ${program} APPEND PROPERTY QUILLMARSH_TEST_LABELS ${labels})
  set_property(TARGET ${program} APPEND PROPERTY QUILLMARSH_TEST_FILES ${batched})
  quillmarsh_test_stack_arguments(stack_args)
  foreach(src IN LISTS batched)
    get_filename_component(stem "${src}" NAME_WE)
    set_property(TARGET ${program} APPEND PROPERTY QUILLMARSH_TEST_SOURCES ${dir}/${stem}.cpp)
    set(name ${prefix}_${stem})
    add_test(NAME ${name} COMMAND ${program} --source=${dir}/${stem}.cpp ${stack_args} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${D_LABELS}" TIMEOUT 300)
    add_custom_target(${name})
    add_dependencies(${name} ${program})
    set_property(TARGET ${name} PROPERTY QUILLMARSH_TEST_PROGRAM ${program})
  endforeach()
  set(QUILLMARSH_TEST_PROGRAM ${program} PARENT_SCOPE)
endfunction()

# The program's test files compiled in batches, and its check that every test of the program
# belongs to one of its entries; called once the folder the program is named after has been read.
function(quillmarsh_finish_test_program program)
  get_property(files TARGET ${program} PROPERTY QUILLMARSH_TEST_FILES)
  get_property(sources TARGET ${program} PROPERTY QUILLMARSH_TEST_SOURCES)
  get_property(labels TARGET ${program} PROPERTY QUILLMARSH_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  quillmarsh_write_batches(${program} batch_files ${files})
  target_sources(${program} PRIVATE ${batch_files})
  list(JOIN sources "," sources)
  add_test(NAME ${program}_sources COMMAND ${program} --sources=${sources})
  set_tests_properties(${program}_sources PROPERTIES LABELS "${labels}" TIMEOUT 60)
endfunction()

# Under an emulator (the arm64 tree's tests on an x86-64 machine, through qemu-user) a test runs
# many times slower than on its own CPU: every time-out set on a test is scaled by this factor
# there. Each argument is passed on whole, lists (LABELS "a;b") included. The tests also see
# QUILLMARSH_TEST_EMULATED=1: a program there cannot start another of its own (the emulator
# runs only the process it was started with), which death tests in their own process rely on.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(QUILLMARSH_TEST_TIMEOUT_SCALE 10 CACHE STRING "Factor on every test's time-out under the emulator")
  function(set_tests_properties)
    set(args "")
    set(scale_next FALSE)
    math(EXPR last "${ARGC} - 1")
    foreach(n RANGE ${last})
      set(value "${ARGV${n}}")
      if(scale_next)
        math(EXPR value "${value} * ${QUILLMARSH_TEST_TIMEOUT_SCALE}")
      endif()
      set(scale_next FALSE)
      if(value STREQUAL "TIMEOUT")
        set(scale_next TRUE)
      endif()
      string(REPLACE ";" "\\;" value "${value}")
      list(APPEND args "${value}")
    endforeach()
    _set_tests_properties(${args})
    foreach(test IN LISTS args)
      if(test STREQUAL "PROPERTIES")
        break()
      endif()
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT QUILLMARSH_TEST_EMULATED=1)
    endforeach()
  endfunction()
endif()
