#include "tts-server/src/engine/engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tts-server/src/engine/engine_handles.h"
#include "tts-server/src/engine/engine_text.h"
#include "tts-server/src/os/memory_footprint.h"
#include "tts-server/src/os/sha256_digest.h"
#include "tts-server/src/paths/regular_file.h"

namespace qmtts {
namespace {

constexpr std::size_t k_hash_block = 4U * 1024U * 1024U;

Failure load_failed(std::string detail) {
    return {500, "load_failed", std::move(detail)};
}

std::int64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string last_error() {
    const char* text = vocalith_last_error();
    return text == nullptr ? std::string() : std::string(text);
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Engine::Engine() : handles_(std::make_unique<Handles>()) {}

Engine::~Engine() {
    unload();
}

void Engine::unload() {
    const bool had_model = handles_->model != nullptr;
    // The session before the model it runs on.
    handles_->session.reset();
    handles_->model.reset();
    loaded_.reset();
    languages_.clear();
    option_types_.clear();
    // A model leaves hundreds of megabytes in the allocator's free lists; without this the
    // resident size stays at its peak with nothing loaded.
    if (had_model) release_freed_memory();
}

std::optional<Failure> Engine::load(const std::string& family, const std::string& path, const std::string& sha256,
                                    Loaded& loaded) {
    unload();
    const std::optional<std::string> digest = sha256_file(path);
    if (!digest) return load_failed("the model file cannot be read");
    if (ascii_lower(sha256) != *digest) return Failure{409, "hash_mismatch", ""};

    if (!handles_->registry) {
        vocalith_registry* registry = nullptr;
        if (vocalith_registry_create(nullptr, &registry) != VOCALITH_OK) return load_failed(last_error());
        handles_->registry.reset(registry);
    }

    const auto start = std::chrono::steady_clock::now();
    const vocalith_load_settings load_settings{family.c_str(), nullptr, nullptr, nullptr};
    vocalith_model* model = nullptr;
    if (vocalith_model_load(handles_->registry.get(), path.c_str(), &load_settings, nullptr, &model) != VOCALITH_OK) {
        return load_failed(last_error());
    }
    handles_->model.reset(model);

    const char* model_family = vocalith_model_family(model);
    const std::string actual = model_family == nullptr ? std::string() : std::string(model_family);
    if (actual != family) {
        unload();
        return load_failed("the file is a " + actual + " model");
    }

    const vocalith_session_settings session_settings{"best", 0,
                                                     session_threads(std::thread::hardware_concurrency())};
    vocalith_session* session = nullptr;
    if (vocalith_session_create(model, "tts", "offline", &session_settings, nullptr, &session) != VOCALITH_OK) {
        Failure failure = load_failed(last_error());
        unload();
        return failure;
    }
    handles_->session.reset(session);
    const std::int64_t load_ms = milliseconds_since(start);

    std::vector<std::string> options;
    const std::size_t option_count = vocalith_model_option_count(model, VOCALITH_OPTION_SCOPE_REQUEST);
    for (std::size_t index = 0; index < option_count; ++index) {
        const char* name = nullptr;
        const char* type = nullptr;
        if (vocalith_model_option(model, VOCALITH_OPTION_SCOPE_REQUEST, index, &name, &type, nullptr, nullptr,
                                  nullptr, nullptr, nullptr) != VOCALITH_OK ||
            name == nullptr) {
            continue;
        }
        options.emplace_back(name);
        option_types_[name] = type == nullptr ? std::string() : std::string(type);
    }
    const std::size_t language_count = vocalith_model_language_count(model);
    for (std::size_t index = 0; index < language_count; ++index) {
        const char* language = nullptr;
        if (vocalith_model_language(model, index, &language) == VOCALITH_OK && language != nullptr) {
            languages_.push_back(ascii_lower(language));
        }
    }

    loaded_ = Loaded{family, path, load_ms, std::move(options)};
    loaded = *loaded_;
    return std::nullopt;
}

std::optional<std::string> sha256_file(const std::string& path) {
    const int fd = open_regular_file(path);
    if (fd < 0) return std::nullopt;
    Sha256Digest digest;
    std::vector<std::uint8_t> block(k_hash_block);
    bool failed = false;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        if (!digest.update(std::span(block.data(), static_cast<std::size_t>(got)))) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    const std::optional<std::array<std::uint8_t, 32>> bytes = failed ? std::nullopt : digest.finish();
    if (!bytes) return std::nullopt;
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : *bytes) {
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0F]);
    }
    return text;
}

std::uint64_t resident_bytes() {
    return physical_footprint_bytes();
}

int session_threads(unsigned hardware_threads) {
    return static_cast<int>(std::clamp(hardware_threads, 1U, 8U));
}

}  // namespace qmtts
