#pragma once

#include <cstdint>

namespace engine::sampling {

// What the CUDA driver library, opened at run time, says about one device.
struct CudaDriverProbeResult {
    enum class Status {
        ok,
        library_not_found,
        symbols_missing,
        attributes_invalid,
    };

    Status status = Status::library_not_found;
    std::int64_t multiprocessor_count = 0;
    std::int64_t max_threads_per_multiprocessor = 0;
};

// Opens the first driver library that loads ("libcuda.so.1", "libcuda.so", "libcuda.dylib",
// "nvcuda.dll"), initialises it and reads the multiprocessor count and the maximum resident
// threads per multiprocessor of the device with that ordinal; closes the library again.
CudaDriverProbeResult probe_cuda_driver(int device);

}  // namespace engine::sampling
