#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/backend_config.h"

// The flow runners a runtime keeps between calls, each beside the key it was built for.

namespace engine::codecs::s3gen {

struct FlowEncoderBackendRunner;
class FlowDecoderBackendRunner;

struct FlowEncoderRunnerKey {
    std::int64_t capacity = 0;
    std::int64_t width = 0;
    core::BackendConfig backend{core::BackendType::cpu, 0, 1, {}};
    void reset() { *this = FlowEncoderRunnerKey{}; }
};

struct FlowDecoderRunnerKey {
    std::int64_t batch = 0;
    std::int64_t frame_capacity = 0;
    // The implementation name is kept but not compared.
    core::BackendConfig backend{core::BackendType::cpu, 0, 1, {}};
    void reset() { *this = FlowDecoderRunnerKey{}; }
};

struct S3FlowSessionCache {
    std::unique_ptr<FlowEncoderBackendRunner> encoder_runner;
    FlowEncoderRunnerKey encoder_key;
    std::unique_ptr<FlowDecoderBackendRunner> decoder_runner;
    FlowDecoderRunnerKey decoder_key;

    S3FlowSessionCache();
    ~S3FlowSessionCache();
    S3FlowSessionCache(const S3FlowSessionCache&) = delete;
    S3FlowSessionCache& operator=(const S3FlowSessionCache&) = delete;

    void release_encoder();
    void release_decoder();
};

}  // namespace engine::codecs::s3gen
