#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "engine/io/binary_blob.h"

namespace engine::assets {

// The bytes of a weights file for a file-backed tensor source: held from opening, dropped
// by release(), and read again by the next acquire(). The file is opened once, when the
// source is, and every later read goes through that open file, never through the path:
// what a source serves after a release is the file it indexed, whatever the path leads to
// by then, or the read fails (a file rewritten in place). The descriptor lives as long as
// the source. Readers hold their own share of the blob, so a release from another thread
// never unmaps bytes still being read. The file is sealed when the load that opened it is done
// (io::seal_when_loaded): from then on its reads check its bytes against the digests taken
// then, and read it through BinaryBlob::bytes().
class ModelFileBlob {
public:
    explicit ModelFileBlob(const std::filesystem::path& path);

    std::shared_ptr<const io::BinaryBlob> acquire() const;
    void release() const;

private:
    std::shared_ptr<const io::OpenFile> file_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const io::BinaryBlob> blob_;
};

// Large files are mapped so that opening copies nothing and used pages can be handed back.
// A mapped file that another process truncates raises SIGBUS on Linux when a page past the
// new end is touched; files below a megabyte are therefore read into memory, where that
// cannot happen and the copy costs nothing measurable.
io::BinaryBlob read_model_file(const std::shared_ptr<const io::OpenFile>& file);

}  // namespace engine::assets
