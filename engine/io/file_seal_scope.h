#pragma once

#include <memory>
#include <vector>

#include "engine/io/binary_blob.h"

namespace engine::io {

// The model files a load opens, to be sealed once the load is done rather than when each is
// opened: reads during the load use the files as they are (mapped, unchecked), which the caller
// that hashed the file vouches for by checking it did not change until the load ended; every
// read after the seal is checked against the digests. While a scope lives on a thread, the
// innermost one collects what seal_when_loaded is given on that thread.
class FileSealScope {
public:
    FileSealScope();
    ~FileSealScope();
    FileSealScope(const FileSealScope&) = delete;
    FileSealScope& operator=(const FileSealScope&) = delete;

    // What was collected so far; the scope keeps collecting. Held weakly: a file whose readers
    // are gone by the seal (a source opened only to look inside it) is neither kept open nor
    // hashed.
    std::vector<std::weak_ptr<const OpenFile>> take();

private:
    FileSealScope* outer_ = nullptr;
    std::vector<std::weak_ptr<const OpenFile>> files_;

    friend void seal_when_loaded(const std::shared_ptr<const OpenFile>& file);
};

// A file a model reads its bytes from: handed to the thread's scope, or, with none, sealed now.
void seal_when_loaded(const std::shared_ptr<const OpenFile>& file);

// Seals each file still open; a file sealed before is left as it is.
void seal_all(const std::vector<std::weak_ptr<const OpenFile>>& files);

}  // namespace engine::io
