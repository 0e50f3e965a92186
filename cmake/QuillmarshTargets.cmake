# Shared target helpers: warnings for our own code, the area libraries and their tests.

add_library(quillmarsh_warnings INTERFACE)
target_compile_options(quillmarsh_warnings INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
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
endfunction()

# quillmarsh_path_definition(<target> <PRIVATE|PUBLIC|INTERFACE> <MACRO> <absolute path>)
# Defines MACRO as the path, for tests and benchmarks. The path may be a generator expression
# such as $<TARGET_FILE:...>. The compiler sees it relative to the build or source tree and
# resolved at run time (tests/support/test_paths), so no checkout's absolute path reaches the
# compiler and the compiler cache serves one checkout's objects to another.
function(quillmarsh_path_definition target scope macro path)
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

# quillmarsh_add_test(NAME io_json_test SOURCES json_test.cpp LIBS engine_io LABELS io)
# One GoogleTest executable per concept; one CTest entry per executable, labelled by area.
function(quillmarsh_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quillmarsh_warnings)
  # Test code itself gains nothing from -O3 but costs CI most of its compile time (GoogleTest
  # and GoogleMock expand into a lot of code); the libraries under test keep the release flags.
  target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:Release>:-O1>)
  quillmarsh_path_definition(${T_NAME} PRIVATE QUILLMARSH_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/tests/fixtures")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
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

# quillmarsh_add_test_dir(LIBS engine_audio LABELS audio)
# Every *_test.cpp in the current directory becomes its own test executable, named
# <label>_<file stem>, so several people can add tests to one area without editing CMake.
function(quillmarsh_add_test_dir)
  cmake_parse_arguments(D "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  list(GET D_LABELS 0 prefix)
  string(REPLACE "-" "_" prefix "${prefix}")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    quillmarsh_add_test(NAME ${prefix}_${stem} SOURCES ${src} LIBS ${D_LIBS} LABELS ${D_LABELS})
  endforeach()
endfunction()
