#pragma once

// Where tests and benchmarks find the source tree's fixtures and the build tree's programs and
// generated models. Only test_paths.cpp holds the two roots as absolute paths; every other file
// names a place relative to a root, so the compiler sees the same text in every checkout and the
// compiler cache serves one checkout's objects to another. Targets get this header and the path
// macros through quillmarsh_path_definition() in cmake/QuillmarshTargets.cmake.

namespace quillmarsh::test_paths {

// The absolute path of `relative` below the source tree or the build tree. The text lives as long
// as the process, so a caller may keep the pointer as it kept the string literal it replaces.
const char* in_source_tree(const char* relative);
const char* in_build_tree(const char* relative);

}  // namespace quillmarsh::test_paths
