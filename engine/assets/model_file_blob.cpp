#include "engine/assets/model_file_blob.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace engine::assets {

namespace {

constexpr std::uintmax_t k_read_below_bytes = 1u << 20;

}  // namespace

io::BinaryBlob read_model_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size < k_read_below_bytes) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::byte> bytes(static_cast<std::size_t>(size));
        if (in && in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
            return io::BinaryBlob(std::move(bytes));
        }
        // Unreadable or changed while being read: the mapping path reports the failure.
    }
    return io::read_binary_blob(path, false);
}

ModelFileBlob::ModelFileBlob(std::filesystem::path path)
    : path_(std::move(path)), blob_(std::make_shared<const io::BinaryBlob>(read_model_file(path_))) {}

std::shared_ptr<const io::BinaryBlob> ModelFileBlob::acquire() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!blob_) {
        blob_ = std::make_shared<const io::BinaryBlob>(read_model_file(path_));
    }
    return blob_;
}

void ModelFileBlob::release() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    blob_.reset();
}

}  // namespace engine::assets
