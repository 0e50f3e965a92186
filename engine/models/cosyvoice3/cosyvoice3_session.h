#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/model_spec/model_contract.h"
#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_frontend.h"
#include "engine/models/cosyvoice3/cosyvoice3_hift_runtime.h"
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_task_session.h"

// The family's offline session for tts and clone: a text and a reference recording in, the text spoken in
// that voice out, mono at 24000 Hz. Each text chunk goes through the prompt template, the reference front
// end, the speech-token language model, the flow decoder and the vocoder in turn; the chunks' audio is joined
// with nothing between them. A failed run returns nothing and leaves the session as it was. One call at a
// time; no lock, no thread.

namespace engine::models::cosyvoice3 {

class CosyVoice3Session final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Applies the adapter of "cosyvoice3.lora", checks the session options and builds the five components.
    // Every failure throws; nothing of a half-built session survives.
    CosyVoice3Session(runtime::TaskSpec spec, runtime::SessionOptions options,
                      std::shared_ptr<const CosyVoice3Assets> assets,
                      std::shared_ptr<const model_spec::ModelContract> contract);
    ~CosyVoice3Session() override;

    std::string family() const override { return "cosyvoice3"; }
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    void prepare(const runtime::SessionPreparationRequest& request) override;
    runtime::TaskResult run(const runtime::TaskRequest& request) override;

    // The NPU engine files the execution plan named (empty for the engine's own graphs).
    const std::vector<std::string>& flow_engine_paths() const { return flow_engines_; }

private:
    // Names against the contract (instruction stands for instruct), then every value as the stage
    // that takes it reads it, then its declared type and bounds; prepare and run call it first.
    void check_request_options(const runtime::OptionMap& options) const;
    // The chunk's text tokens for its prompt template, checked against the decode cache.
    CosyVoice3TextTokens encode_chunk(const runtime::TaskRequest& chunk) const;
    runtime::AudioBuffer synthesize_chunk(const runtime::TaskRequest& chunk, CosyVoice3TextTokens tokens,
                                          std::uint32_t seed);

    runtime::TaskSpec spec_;
    std::shared_ptr<const CosyVoice3Assets> assets_;
    std::shared_ptr<const model_spec::ModelContract> contract_;
    std::unique_ptr<CosyVoice3TextTokenizer> tokenizer_;
    std::unique_ptr<CosyVoice3Frontend> frontend_;
    std::unique_ptr<CosyVoice3Qwen2ARRuntime> language_model_;
    std::unique_ptr<CosyVoice3DiTFlowRuntime> flow_;
    std::unique_ptr<CosyVoice3HiftRuntime> vocoder_;
    bool mem_saver_ = false;
    std::vector<std::string> flow_engines_;
};

}  // namespace engine::models::cosyvoice3
