#pragma once

// The family's entry: the registry's loader, built from the family's model specification by
// the spec-backed loader, with the session factory and the NPU resource plan of this family.

#include <filesystem>
#include <memory>

#include "engine/model_spec/model_contract.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/runtime/model_loader.h"
#include "engine/runtime/session_options.h"
#include "engine/runtime/loaded_voice_model.h"
#include "engine/runtime/voice_task_session.h"

namespace engine::models::cosyvoice3 {

// A new loader on every call, answering to "cosyvoice3" only.
std::shared_ptr<runtime::IVoiceModelLoader> make_cosyvoice3_loader();

// The session of a loaded model: a CosyVoice3Session (see cosyvoice3_session.h) with copies of
// the task spec and options; its constructor's errors pass through.
std::unique_ptr<runtime::IVoiceTaskSession> create_cosyvoice3_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
    std::shared_ptr<const CosyVoice3Assets> assets, std::shared_ptr<const model_spec::ModelContract> contract);

// The NPU engine files the "flow" component of "cosyvoice3.exec_plan" names when its "impl"
// is "rknn" (its "artifacts"."main", comma-separated), each with its memory need; the total is
// capped by the aperture budget, though never below the largest engine. Never fails on a bad
// plan: what cannot be read asks for nothing here, and the session refuses it later.
runtime::ModelResourcePlan cosyvoice3_model_resources(const std::filesystem::path& model_path,
                                                      const runtime::OptionMap& options);

}  // namespace engine::models::cosyvoice3
