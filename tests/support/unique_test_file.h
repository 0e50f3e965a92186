#pragma once

// A file path in the temporary directory that belongs to the running test and to one owner in
// it: "<prefix>_<suite>_<test>_<owner address><extension>", with parameter slashes made '_'.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support {

inline std::filesystem::path unique_test_file(const std::string& prefix, const void* owner,
                                              const std::string& extension) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(owner)) + extension;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return std::filesystem::temp_directory_path() / name;
}

}  // namespace test_support
