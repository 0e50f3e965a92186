#include "engine/assets/model_file_blob.h"

#include "engine/io/file_seal_scope.h"

namespace engine::assets {

namespace {

constexpr std::size_t k_read_below_bytes = 1u << 20;

}  // namespace

io::BinaryBlob read_model_file(const std::shared_ptr<const io::OpenFile>& file) {
    if (file->regular() && file->size() < k_read_below_bytes) {
        return io::copy_binary_blob(*file);
    }
    return io::read_binary_blob(file, false);
}

// Sealed now, or when the load that opens it is done: every read after that is checked against
// the file's bytes as they were.
ModelFileBlob::ModelFileBlob(const std::filesystem::path& path) : file_(io::OpenFile::open(path)) {
    io::seal_when_loaded(file_);
    blob_ = std::make_shared<const io::BinaryBlob>(read_model_file(file_));
}

std::shared_ptr<const io::BinaryBlob> ModelFileBlob::acquire() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!blob_) {
        blob_ = std::make_shared<const io::BinaryBlob>(read_model_file(file_));
    }
    return blob_;
}

void ModelFileBlob::release() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    blob_.reset();
}

}  // namespace engine::assets
