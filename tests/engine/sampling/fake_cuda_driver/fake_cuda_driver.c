/* A stand-in CUDA driver library for the driver-probe test: two devices, ordinals 0 and 1,
 * answering the three calls the probe makes. FAKE_CUDA_DRIVER_MODE, read on every call,
 * makes it fail: "init_fails" or "zero_threads". */
#include <stdlib.h>
#include <string.h>

enum { k_success = 0, k_not_initialized = 3, k_invalid_value = 1, k_invalid_device = 101 };
enum { k_multiprocessor_count = 16, k_max_threads_per_multiprocessor = 39 };

static int mode_is(const char* name) {
    const char* mode = getenv("FAKE_CUDA_DRIVER_MODE");
    return mode != NULL && strcmp(mode, name) == 0;
}

int cuInit(unsigned int flags) {
    return flags != 0 || mode_is("init_fails") ? k_not_initialized : k_success;
}

int cuDeviceGet(int* device, int ordinal) {
    if (ordinal < 0 || ordinal > 1) {
        return k_invalid_device;
    }
    *device = 100 + ordinal;
    return k_success;
}

int cuDeviceGetAttribute(int* value, int attribute, int device) {
    if (device != 100 && device != 101) {
        return k_invalid_device;
    }
    switch (attribute) {
        case k_multiprocessor_count:
            *value = device == 100 ? 80 : 46;
            return k_success;
        case k_max_threads_per_multiprocessor:
            *value = mode_is("zero_threads") ? 0 : (device == 100 ? 2048 : 1536);
            return k_success;
        default:
            return k_invalid_value;
    }
}
