#pragma once
// Preview JPEGs on Linux: libswscale scales the frame and turns it into RGB with the
// frame's own matrix and range, and libjpeg-turbo writes it as a baseline JFIF file, which
// readers take as sRGB.

#include <memory>

#include "capture-server/src/os/image_encoder.h"

namespace qmaudio::platform {

// One encoder for the whole process, made on first use; its scaler and compressor state
// is shared behind one lock.
std::shared_ptr<IImageEncoder> shared_turbo_image_encoder();

}  // namespace qmaudio::platform
