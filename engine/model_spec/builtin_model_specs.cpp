#include "engine/model_spec/builtin_model_specs.h"

namespace engine::model_spec::detail {
namespace {

BuiltinModelSpecMap build_builtin_model_specs() {
    const std::span<const BuiltinModelSpecText> texts = builtin_model_spec_texts();
    BuiltinModelSpecMap table;
    table.reserve(texts.size());
    for (const BuiltinModelSpecText& row : texts) {
        // emplace keeps the first row of a family; the build refuses a family listed twice.
        table.emplace(std::string(row.family), row.text);
    }
    return table;
}

}  // namespace

const BuiltinModelSpecMap& builtin_model_specs() {
    static const BuiltinModelSpecMap table = build_builtin_model_specs();
    return table;
}

}  // namespace engine::model_spec::detail
