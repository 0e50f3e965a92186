#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Points the system's temporary directory into `directory` for one scope: the engine unpacks a
// GGUF's embedded files there, one folder per version of a file, so tests that load many changed
// copies of a package leave nothing behind.
class ScopedTemporaryDirectory {
public:
    explicit ScopedTemporaryDirectory(const std::filesystem::path& directory) {
        if (const char* old = ::getenv("TMPDIR")) previous_ = old;
        std::filesystem::create_directories(directory);
        ::setenv("TMPDIR", directory.c_str(), 1);
    }
    ~ScopedTemporaryDirectory() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    ScopedTemporaryDirectory(const ScopedTemporaryDirectory&) = delete;
    ScopedTemporaryDirectory& operator=(const ScopedTemporaryDirectory&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace test_support
