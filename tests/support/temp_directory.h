#pragma once

// A fresh directory of its own per process, test (or suite, when made outside a test) and
// instance, under the system's temporary directory; removed with everything in it afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

class TempDirectory {
public:
    explicit TempDirectory(const std::string& tag)
        : path_(std::filesystem::temp_directory_path() /
                (tag + "_" + std::to_string(::getpid()) + "_" + test_name() + "_" + std::to_string(counter()++))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDirectory() { std::filesystem::remove_all(path_); }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    static std::string test_name() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (info == nullptr) return "suite";
        // Parameterised names hold '/': one folder level, so removing it removes everything.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        return name;
    }
    static int& counter() {
        static int next = 0;
        return next;
    }

    std::filesystem::path path_;
};

}  // namespace test_support
