#pragma once

#include "engine/io/json.h"
#include "engine/model_spec/spec_checks.h"

#include <string>
#include <string_view>

namespace engine::model_spec {

// Every specification name of every row of the runtime's task table.
const NameSet& tasks();

// The typed capabilities a task may declare; the shared empty set for a task without any.
const NameSet& capabilities_for_task(const std::string& task);

// The capabilities section at path C: each key one of the document's own tasks, each value
// a non-empty, repeat-free array of that task's capabilities.
void validate_capabilities(const io::json::Value& capabilities, const NameSet& document_tasks,
                           std::string_view path);

}  // namespace engine::model_spec
