# Writes the C++ source that carries the builtin model specifications (cmake -P, at build time).
#   FAMILY_LIST  specs/families.txt: every builtin family, one a line, in ascending byte order
#   SPECS_DIR    the directory holding <family>.json for each family
#   DOCUMENTS    the families whose <family>.json the build found, separated by ","
#   OUTPUT       the source to write
# A listed family without its file yet is left out of the table; a file whose family is not
# listed stops the build, since it would never be found.
cmake_minimum_required(VERSION 3.25)

# Each text becomes one raw string literal, whose delimiter must not occur in the text. The
# table must hold each file's bytes: file(READ) drops carriage returns and stops at a NUL byte
# (and a compiler would turn CR LF into LF inside the literal anyway), so a text that did not
# come through whole is refused rather than embedded changed.
set(delimiter "qmspec")

file(STRINGS "${FAMILY_LIST}" families)
string(REPLACE "," ";" documents "${DOCUMENTS}")
set(listed "")
set(previous "")
set(texts "")
set(rows "")
set(count 0)
foreach(family IN LISTS families)
  if(NOT family MATCHES "^[a-z0-9_]+$")
    message(FATAL_ERROR "${FAMILY_LIST}: '${family}' is not a family name (lower-case letters, digits, '_')")
  endif()
  if(NOT previous STREQUAL "" AND NOT previous STRLESS family)
    message(FATAL_ERROR "${FAMILY_LIST}: '${family}' must come after '${previous}' (ascending order, each family once)")
  endif()
  set(previous "${family}")
  list(APPEND listed "${family}")

  if(NOT family IN_LIST documents)
    continue()
  endif()
  set(spec_file "${SPECS_DIR}/${family}.json")
  file(READ "${spec_file}" text)
  file(SIZE "${spec_file}" file_size)
  string(LENGTH "${text}" text_size)
  if(NOT text_size EQUAL file_size)
    message(FATAL_ERROR "${spec_file}: holds a carriage return or NUL byte; use LF line ends and UTF-8 text")
  endif()
  string(FIND "${text}" ")${delimiter}\"" delimiter_at)
  if(NOT delimiter_at EQUAL -1)
    message(FATAL_ERROR "${spec_file}: the text contains ')${delimiter}\"', which ends the embedded literal")
  endif()
  string(APPEND texts "constexpr char text_${count}[] = R\"${delimiter}(${text})${delimiter}\";\n\n")
  string(APPEND rows "    BuiltinModelSpecText{\"${family}\", {text_${count}, sizeof(text_${count}) - 1}},\n")
  math(EXPR count "${count} + 1")
endforeach()

foreach(family IN LISTS documents)
  if(NOT family IN_LIST listed)
    message(FATAL_ERROR "${SPECS_DIR}/${family}.json: family '${family}' is not listed in ${FAMILY_LIST}")
  endif()
endforeach()

file(WRITE "${OUTPUT}" "// Generated at build time by engine/model_spec/embed_builtin_model_specs.cmake from
// engine/model_spec/specs. Edit the JSON files there, not this file.

#include <array>

#include \"engine/model_spec/builtin_model_specs.h\"

namespace engine::model_spec::detail {
namespace {

${texts}constexpr std::array<BuiltinModelSpecText, ${count}> rows{
${rows}};

}  // namespace

std::span<const BuiltinModelSpecText> builtin_model_spec_texts() {
    return rows;
}

}  // namespace engine::model_spec::detail
")
