#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/modules/decoder/causal_decoder_runtime.h"

// The speech-token language model: a Qwen2 decoder run through the causal decoder runtime on
// prompt rows embedded on the host (text table and speech table), sampled on the host one step at
// a time (see cosyvoice3_ar_sampling.h). One call at a time; nothing here locks.

namespace engine::models::cosyvoice3 {

struct CosyVoice3ARRequest {
    std::vector<std::int32_t> prompt_text_tokens;
    std::vector<std::int32_t> target_text_tokens;  // must not be empty
    std::vector<std::int32_t> prompt_speech_tokens;
    std::uint32_t seed = 0;
    std::int64_t top_k = 25;
    std::int64_t min_tokens = -1;  // below 0: 2 × the target text tokens
    std::int64_t max_tokens = -1;  // below 0: 20 × the target text tokens
};

struct CosyVoice3Qwen2ARWeights {
    std::shared_ptr<core::BackendWeightStore> store;  // "cosyvoice3.ar.weights"
    modules::CausalDecoderRuntimeWeights decoder;
    std::vector<float> text_table;    // [text vocabulary, H]
    std::vector<float> speech_table;  // [6761, H]
    std::int64_t hidden_size = 0;
    std::int64_t text_rows = 0;
};

// Largest key/value cache a call may ask for (prompt plus max_tokens steps, every layer's keys
// and values in float32): a request beyond it is refused before anything is built.
inline constexpr std::uint64_t k_cosyvoice3_ar_max_decode_cache_bytes = std::uint64_t{4} << 30;
// Largest working memory a prompt's prefill may ask for (cosyvoice3_ar_prefill_bytes): it grows
// with the square of the prompt's rows, so a long enough text would exhaust any machine.
inline constexpr std::uint64_t k_cosyvoice3_ar_max_prefill_bytes = std::uint64_t{4} << 30;

class CosyVoice3Qwen2ARRuntime {
public:
    // Loads the decoder weights and the two host tables from the assets' language-model source
    // and builds the decoder. Throws "CosyVoice3 AR runtime requires assets" for null assets.
    CosyVoice3Qwen2ARRuntime(std::shared_ptr<const CosyVoice3Assets> assets, core::ExecutionContext& context,
                             std::size_t graph_arena_bytes, std::size_t weight_context_bytes,
                             assets::TensorStorageType storage);
    ~CosyVoice3Qwen2ARRuntime();
    CosyVoice3Qwen2ARRuntime(const CosyVoice3Qwen2ARRuntime&) = delete;
    CosyVoice3Qwen2ARRuntime& operator=(const CosyVoice3Qwen2ARRuntime&) = delete;

    // Speech tokens 0..6560 for one chunk. A max_tokens whose decode cache would overflow or pass
    // k_cosyvoice3_ar_max_decode_cache_bytes is refused with runtime::InvalidRequestError.
    std::vector<std::int32_t> generate(const CosyVoice3ARRequest& request);
    // The logits of the prompt's last position (one per speech-table id), for checks against a
    // reference; the same checks and prompt as generate.
    std::vector<float> prompt_logits(const CosyVoice3ARRequest& request);
    // The logits after each of `fed` (speech ids) is fed to the decode step in turn after the
    // prompt, for checks of the step itself; the prompt's checks, and a decode cache of max_tokens
    // steps, which must hold them all.
    std::vector<std::vector<float>> decode_logits(const CosyVoice3ARRequest& request,
                                                  const std::vector<std::int32_t>& fed);
    void release_graphs();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The prompt rows in order: sos, prompt and target text, task, prompt speech; L × H floats.
// Throws "CosyVoice3 AR <label> token is outside embedding table" for an id outside its table.
std::vector<float> build_cosyvoice3_ar_prompt(const CosyVoice3Qwen2ARWeights& weights,
                                              const CosyVoice3ARRequest& request);

// The memory a prefill of `rows` prompt rows holds at its peak, from the prefill graph's planned
// allocation and what the call keeps on the host beside it: the causal attention mask, rows x
// rows in f16 on the back end and again on the host; per row, every layer's keys and values
// copied out of the graph and again into the host state, activations of three feed-forward
// rows, five query-width rows and one hidden row, and the row's embedding on the host. The graph's
// fixed part (the last row's logits), under 2 MiB, is left out.
std::uint64_t cosyvoice3_ar_prefill_bytes(std::int64_t rows, const CosyVoice3Assets& assets);
// The most prompt rows whose prefill fits k_cosyvoice3_ar_max_prefill_bytes.
std::int64_t cosyvoice3_ar_max_prompt_rows(const CosyVoice3Assets& assets);

// The decode cache (prompt_rows + max_tokens steps) must fit the cap: throws
// runtime::InvalidRequestError naming max_tokens otherwise.
void check_cosyvoice3_ar_cache_size(std::int64_t prompt_rows, std::int64_t max_tokens, const CosyVoice3Assets& assets);

// The prompt's rows (text, voice prompt and the two markers) must fit the prefill's cap: throws
// runtime::InvalidRequestError naming the prompt's rows otherwise.
void check_cosyvoice3_ar_prompt_size(std::int64_t prompt_rows, const CosyVoice3Assets& assets);

// What can be checked of a chunk before its reference is read: its text rows (sos, prompt and
// target text, task) must fit the prefill's cap and, with the default budget of 20 speech tokens
// per target text token when max_tokens is not given (negative), the decode cache. Throws
// runtime::InvalidRequestError "CosyVoice3 text is too long: ..." otherwise.
void check_cosyvoice3_text_fits(std::int64_t prompt_text_tokens, std::int64_t target_text_tokens,
                                std::int64_t max_tokens, const CosyVoice3Assets& assets);

}  // namespace engine::models::cosyvoice3
