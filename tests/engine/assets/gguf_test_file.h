/*
 * Builds a GGUF file in memory for tests and saves it to disk. Keys and tensor descriptions
 * collect in the gguf context, while data_ owns the tensor bytes that this context merely points
 * at. Setters and add_tensor() therefore come before write().
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "ggml.h"
#include "gguf.h"

namespace assets_test {

// A GGUF file assembled with ggml's own GGUF writer: keys are set on gguf(), tensors are
// given in ggml dimension order (innermost first) with their stored bytes.
class GgufTestFile {
public:
    GgufTestFile() {
        // The last value is no_alloc: the context holds tensor headers alone, so 256 bounds the
        // number of tensors, not their size.
        const ggml_init_params params{256 * ggml_tensor_overhead(), nullptr, true};
        context_.reset(ggml_init(params));
    }

    gguf_context* gguf() const { return gguf_.get(); }

    void add_tensor(const std::string& name, ggml_type type, std::vector<std::int64_t> ne,
                    std::vector<std::uint8_t> bytes) {
        ggml_tensor* tensor = ggml_new_tensor(context_.get(), type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(tensor, name.c_str());
        // A mismatch returns before the tensor is registered, but the caller carries on. F32 with
        // ne {2, 3} needs 24 bytes.
        ASSERT_EQ(bytes.size(), ggml_nbytes(tensor)) << name;
        gguf_add_tensor(gguf_.get(), tensor);
        // Stored before the pointer is taken, because gguf_set_tensor_data keeps the address and
        // copies nothing.
        data_.push_back(std::move(bytes));
        gguf_set_tensor_data(gguf_.get(), name.c_str(), data_.back().data());
    }

    void set_strings(const char* key, const std::vector<std::string>& values) {
        std::vector<const char*> pointers;
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        gguf_set_arr_str(gguf_.get(), key, pointers.data(), pointers.size());
    }

    template <typename T>
    void set_array(const char* key, gguf_type type, const std::vector<T>& values) {
        gguf_set_arr_data(gguf_.get(), key, type, values.data(), values.size());
    }

    std::filesystem::path write(const std::filesystem::path& path) const {
        // False asks for the tensor data as well as the metadata.
        EXPECT_TRUE(gguf_write_to_file(gguf_.get(), path.c_str(), false)) << path;
        return path;
    }

private:
    struct GgufDeleter {
        void operator()(gguf_context* gguf) const { gguf_free(gguf); }
    };

    std::unique_ptr<gguf_context, GgufDeleter> gguf_{gguf_init_empty()};
    engine::core::GgmlContextPtr context_;
    std::deque<std::vector<std::uint8_t>> data_;
};

}  // namespace assets_test
