/*
 * Queries the CUDA driver about one device without linking to it: the library is opened by name,
 * three entry points are looked up, and they are called in sequence. Failures are reported through
 * the status and leave both counts at 0. The library handle is owned by a local object, so each
 * return path closes it.
 */
#include "engine/sampling/cuda_driver_probe.h"

#include <dlfcn.h>

#include <memory>

namespace engine::sampling {

namespace {

constexpr const char* k_driver_library_names[] = {"libcuda.so.1", "libcuda.so", "libcuda.dylib", "nvcuda.dll"};

// Driver attribute ids.
constexpr int k_attribute_multiprocessor_count = 16;
constexpr int k_attribute_max_threads_per_multiprocessor = 39;

using CuInit = int (*)(unsigned int);
using CuDeviceGet = int (*)(int*, int);
using CuDeviceGetAttribute = int (*)(int*, int, int);

// unique_ptr calls its deleter only for a non-null pointer, so dlclose never receives null.
struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

LibraryHandle open_driver_library() {
    for (const char* name : k_driver_library_names) {
        if (void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
            return LibraryHandle(handle);
        }
    }
    return nullptr;
}

// Gives null for a missing name. The cast is unchecked, so Function must match the library's real
// signature, and the pointer is usable only while the library stays open.
template <typename Function>
Function find_symbol(void* handle, const char* name) {
    return reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

CudaDriverProbeResult probe_cuda_driver(int device) {
    CudaDriverProbeResult result;
    const LibraryHandle library = open_driver_library();
    if (!library) {
        result.status = CudaDriverProbeResult::Status::library_not_found;
        return result;
    }
    const auto cu_init = find_symbol<CuInit>(library.get(), "cuInit");
    const auto cu_device_get = find_symbol<CuDeviceGet>(library.get(), "cuDeviceGet");
    const auto cu_device_get_attribute = find_symbol<CuDeviceGetAttribute>(library.get(), "cuDeviceGetAttribute");
    if (cu_init == nullptr || cu_device_get == nullptr || cu_device_get_attribute == nullptr) {
        result.status = CudaDriverProbeResult::Status::symbols_missing;
        return result;
    }
    int handle = 0;
    int multiprocessors = 0;
    int threads = 0;
    // The order matters: cuInit must precede other driver calls, and cuDeviceGet fills the handle
    // that the attribute queries use. Zero means success, and && stops at the first failure.
    const bool calls_ok = cu_init(0) == 0 && cu_device_get(&handle, device) == 0 &&
                          cu_device_get_attribute(&multiprocessors, k_attribute_multiprocessor_count, handle) == 0 &&
                          cu_device_get_attribute(&threads, k_attribute_max_threads_per_multiprocessor, handle) == 0;
    if (!calls_ok || multiprocessors <= 0 || threads <= 0) {
        result.status = CudaDriverProbeResult::Status::attributes_invalid;
        return result;
    }
    result.status = CudaDriverProbeResult::Status::ok;
    result.multiprocessor_count = multiprocessors;
    result.max_threads_per_multiprocessor = threads;
    return result;
}

}  // namespace engine::sampling
