#include "tts-server/src/engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tts-server/src/engine/engine_handles.h"
#include "tts-server/src/engine/engine_text.h"
#include "tts-server/src/os/memory_footprint.h"
#include "tts-server/src/os/sha256_digest.h"
#include "tts-server/src/os/system_pages.h"
#include "tts-server/src/os/usable_processors.h"
#include "tts-server/src/paths/file_descriptor.h"
#include "tts-server/src/paths/regular_file.h"

namespace qmtts {
namespace {

constexpr std::size_t k_hash_block = 4U * 1024U * 1024U;
constexpr const char* k_model_changed = "the model file or a folder on its path changed while it was loaded";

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
    model_file_ = {};
    // A model leaves hundreds of megabytes in the allocator's free lists; without this the
    // resident size stays at its peak with nothing loaded.
    if (had_model) release_freed_memory();
}

// The file's own family: the engine is asked to load it without a hint first, so a file of
// another family is named as such rather than failing inside the hinted family's loader.
// When no family claims the file, the hinted loader has its say and gives its reason.
std::optional<Failure> Engine::load_model(const std::string& family, const std::string& path) {
    vocalith_registry* registry = handles_->registry.get();
    const vocalith_load_settings unhinted{nullptr, nullptr, nullptr, nullptr};
    vocalith_model* model = nullptr;
    if (vocalith_model_load(registry, path.c_str(), &unhinted, nullptr, &model) != VOCALITH_OK) {
        const vocalith_load_settings hinted{family.c_str(), nullptr, nullptr, nullptr};
        if (vocalith_model_load(registry, path.c_str(), &hinted, nullptr, &model) != VOCALITH_OK) {
            return load_failed(last_error());
        }
    }
    handles_->model.reset(model);
    const char* model_family = vocalith_model_family(model);
    const std::string actual = model_family == nullptr ? std::string() : std::string(model_family);
    if (actual != family) {
        unload();
        return load_failed("the file is a " + actual + " model");
    }
    return std::nullopt;
}

std::optional<Failure> Engine::load(const std::string& family, const HeldFile& held, const std::string& sha256,
                                    Loaded& loaded) {
    unload();
    std::optional<Failure> failure;
    handles_->engine_thread.run([&] { failure = load_checked(family, held, sha256, loaded); });
    // A load that fails may have read and built most of a model first: what it freed goes back
    // to the system as an unloaded model's does, or each failure would raise the resident size.
    if (failure) release_freed_memory();
    return failure;
}

std::optional<Failure> Engine::load_checked(const std::string& family, const HeldFile& held,
                                            const std::string& sha256, Loaded& loaded) {
    // Held anew here rather than when the request came: a synthesis the load waited for may
    // have written beside the model meanwhile, and only what happens from the hash to the end
    // of the engine's reading matters.
    const std::optional<HeldFile> model = held.as_now();
    if (!model) return load_failed(k_model_changed);
    const std::optional<std::string> digest = sha256_file(model->descriptor());
    if (!digest) return load_failed("the model file cannot be read");
    if (ascii_lower(sha256) != *digest) return Failure{409, "hash_mismatch", ""};

    if (!handles_->registry) {
        vocalith_registry* registry = nullptr;
        if (vocalith_registry_create(nullptr, &registry) != VOCALITH_OK) return load_failed(last_error());
        handles_->registry.reset(registry);
    }

    const auto start = std::chrono::steady_clock::now();
    if (std::optional<Failure> failure = load_model(family, model->path())) return failure;

    const vocalith_session_settings session_settings{"best", 0, session_threads(usable_processors())};
    vocalith_session* session = nullptr;
    if (vocalith_session_create(handles_->model.get(), "tts", "offline", &session_settings, nullptr, &session) !=
        VOCALITH_OK) {
        Failure failure = load_failed(last_error());
        unload();
        return failure;
    }
    handles_->session.reset(session);
    const std::int64_t load_ms = milliseconds_since(start);

    vocalith_model* handle = handles_->model.get();
    std::vector<std::string> options;
    const std::size_t option_count = vocalith_model_option_count(handle, VOCALITH_OPTION_SCOPE_REQUEST);
    for (std::size_t index = 0; index < option_count; ++index) {
        const char* name = nullptr;
        const char* type = nullptr;
        if (vocalith_model_option(handle, VOCALITH_OPTION_SCOPE_REQUEST, index, &name, &type, nullptr, nullptr,
                                  nullptr, nullptr, nullptr) != VOCALITH_OK ||
            name == nullptr) {
            continue;
        }
        options.emplace_back(name);
        option_types_[name] = type == nullptr ? std::string() : std::string(type);
    }
    const std::size_t language_count = vocalith_model_language_count(handle);
    for (std::size_t index = 0; index < language_count; ++index) {
        const char* language = nullptr;
        if (vocalith_model_language(handle, index, &language) == VOCALITH_OK && language != nullptr) {
            languages_.push_back(ascii_lower(language));
        }
    }
    // The engine read the file by its name, the option list too (it inspects the file on the
    // first ask): what it read is what was hashed only when the same file is still there,
    // unchanged, with nothing on its path moved, now that it is done.
    if (!model->unchanged()) {
        unload();
        return load_failed(k_model_changed);
    }

    model_file_ = model->identity();
    loaded_ = Loaded{family, model->path(), load_ms, std::move(options)};
    loaded = *loaded_;
    return std::nullopt;
}

std::optional<std::string> sha256_file(int fd) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    Sha256Digest digest;
    const SystemPages pages(k_hash_block);
    const std::span<std::uint8_t> block = pages.bytes();
    if (block.empty()) return std::nullopt;
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (!digest.update(std::span(block.data(), static_cast<std::size_t>(got)))) return std::nullopt;
        at += got;
    }
    const std::optional<std::array<std::uint8_t, 32>> bytes = digest.finish();
    if (!bytes) return std::nullopt;
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : *bytes) {
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0F]);
    }
    return text;
}

std::optional<std::string> sha256_file(const std::string& path) {
    const FileDescriptor file(open_regular_file(path));
    return sha256_file(file.get());
}

std::uint64_t resident_bytes() {
    return physical_footprint_bytes();
}

int session_threads(unsigned usable_processors) {
    return static_cast<int>(std::clamp(usable_processors, 1U, 8U));
}

}  // namespace qmtts
