/*
 * Keeps one shared loader list behind a mutex; both are function-local statics built on first use,
 * and the getter returns a copy taken under the lock.
 */
#include "engine/capi/additional_loaders.h"

#include <mutex>
#include <utility>

namespace engine::capi {
namespace {

std::mutex& loaders_mutex() {
    static std::mutex mutex;
    return mutex;
}

runtime::LoaderList& offered_loaders() {
    static runtime::LoaderList loaders;
    return loaders;
}

}  // namespace

void set_additional_loaders(runtime::LoaderList loaders) {
    std::lock_guard lock(loaders_mutex());
    offered_loaders() = std::move(loaders);
}

runtime::LoaderList additional_loaders() {
    std::lock_guard lock(loaders_mutex());
    return offered_loaders();
}

}  // namespace engine::capi
