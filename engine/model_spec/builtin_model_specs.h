#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// The model specifications the program carries, one per family, so that a family can be looked
// up, validated and listed without any file on disk. Only the specification lookup and the tests
// use this table; everything else asks the lookup.
namespace engine::model_spec::detail {

// One embedded document: the family it describes and its pretty-printed JSON text, which lies in
// read-only data with a NUL byte right after its last character.
struct BuiltinModelSpecText {
    std::string_view family;
    std::string_view text;
};

// Every embedded document, in ascending byte order of family. The build generates its definition
// from engine/model_spec/specs (families.txt and one <family>.json per family), so a document
// changes with its file and never with code.
std::span<const BuiltinModelSpecText> builtin_model_spec_texts();

using BuiltinModelSpecMap = std::unordered_map<std::string, std::string_view>;

// Family name to document text; lookups are exact and case-sensitive. Built once per process
// on the first call (concurrent first callers wait for it; a throw while building leaves it
// unbuilt for the next call), read without locks afterwards. Nothing is parsed here: a text is
// parsed only by whoever reads it, each time it is read.
const BuiltinModelSpecMap& builtin_model_specs();

}  // namespace engine::model_spec::detail
