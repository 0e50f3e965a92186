#include "tests/support/test_paths/test_paths.h"

#include <list>
#include <mutex>
#include <string>

namespace quillmarsh::test_paths {
namespace {

const char* joined(const char* root, const char* relative) {
    // Function-local, so tests may resolve paths while their own statics are initialised.
    static std::mutex mutex;
    static std::list<std::string> kept;  // a list never moves the texts it already handed out
    std::string path = std::string(root) + "/" + relative;
    const std::lock_guard lock(mutex);
    for (const std::string& known : kept) {
        if (known == path) {
            return known.c_str();
        }
    }
    return kept.emplace_back(std::move(path)).c_str();
}

}  // namespace

const char* in_source_tree(const char* relative) { return joined(QUILLMARSH_SOURCE_TREE, relative); }

const char* in_build_tree(const char* relative) { return joined(QUILLMARSH_BUILD_TREE, relative); }

}  // namespace quillmarsh::test_paths
