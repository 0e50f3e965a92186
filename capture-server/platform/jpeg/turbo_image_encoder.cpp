/*
 * Scales an NV12 image to the requested size, converts it to RGB and compresses that to JPEG in
 * memory. One process-wide encoder keeps its compressor, pixel buffer and recent scaling contexts
 * between calls, and a single lock makes concurrent callers take turns. An empty result stands for
 * every failure it detects.
 */
#include "capture-server/platform/jpeg/turbo_image_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <tuple>

extern "C" {
#include <libswscale/swscale.h>
}

namespace qmaudio::platform {

namespace {

class TurboImageEncoder final : public IImageEncoder {
 public:
  ~TurboImageEncoder() override {
    for (Scaler& scaler : scalers_) sws_freeContext(scaler.context);
    if (compressor_) tjDestroy(compressor_);
  }

  std::vector<std::uint8_t> jpeg(const NV12Image& image, int width, int height, double quality) override {
    if (image.width() <= 0 || image.height() <= 0 || width <= 0 || height <= 0) return {};
    // Held for the whole call, since the compressor, the scalers and the pixel buffer are all
    // reused.
    std::lock_guard guard(lock_);
    if (!compressor_ && !(compressor_ = tjInitCompress())) return {};
    SwsContext* scaler = scalerFor(image, width, height);
    if (!scaler) return {};
    const int rgbStride = width * 3;
    // Rows are packed without padding: 640 by 360 takes 1,920 bytes a row and 691,200 in all.
    rgb_.resize(static_cast<std::size_t>(rgbStride) * static_cast<std::size_t>(height));
    const std::uint8_t* planes[4] = {image.luma(), image.chroma(), nullptr, nullptr};
    const int strides[4] = {static_cast<int>(image.lumaStride()), static_cast<int>(image.chromaStride()), 0, 0};
    std::uint8_t* out[4] = {rgb_.data(), nullptr, nullptr, nullptr};
    const int outStrides[4] = {rgbStride, 0, 0, 0};
    if (sws_scale(scaler, planes, strides, 0, image.height(), out, outStrides) != height) return {};

    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    // A quality of 0.8 becomes 80. Anything that rounds to 0 is raised to 1 below, the lowest
    // TurboJPEG accepts.
    const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    const int failed = tjCompress2(compressor_, rgb_.data(), width, rgbStride, height, TJPF_RGB, &encoded, &size,
                                   TJSAMP_420, std::max(q, 1), 0);
    std::vector<std::uint8_t> result;
    if (failed == 0 && encoded) result.assign(encoded, encoded + size);
    // The library allocated the output, so it must free it, also after a failed compression.
    tjFree(encoded);
    return result;
  }

 private:
  struct Scaler {
    std::tuple<int, int, bool, int, int> key;
    SwsContext* context = nullptr;
  };
  // Sources rarely change size; a few contexts cover every monitor of the process.
  static constexpr std::size_t kScalers = 4;

  SwsContext* scalerFor(const NV12Image& image, int width, int height) {
    // The range is part of the key because each context is set up for one range when it is
    // created.
    const auto key = std::make_tuple(image.width(), image.height(), image.fullRange(), width, height);
    for (auto it = scalers_.begin(); it != scalers_.end(); ++it) {
      if (it->key != key) continue;
      // Splicing moves the node without copying it, so the iterator stays valid for the return.
      scalers_.splice(scalers_.begin(), scalers_, it);
      return it->context;
    }
    // Area averaging: no aliasing at the large reductions previews make, and as close to
    // the source as a Lanczos filter after JPEG at a third of its cost.
    SwsContext* context = sws_getContext(image.width(), image.height(), AV_PIX_FMT_NV12, width, height,
                                         AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!context) return nullptr;
    // Capture devices deliver BT.709; the output is full-range RGB.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Brightness 0, with contrast and saturation at 1.0 in 16.16 fixed point, leaves the picture
    // unadjusted.
    sws_setColorspaceDetails(context, bt709, image.fullRange() ? 1 : 0, bt709, 1, 0, 1 << 16, 1 << 16);
    // A fifth combination evicts the one unused for longest, which sits at the back.
    if (scalers_.size() == kScalers) {
      sws_freeContext(scalers_.back().context);
      scalers_.pop_back();
    }
    scalers_.push_front({key, context});
    return context;
  }

  std::mutex lock_;
  tjhandle compressor_ = nullptr;
  std::list<Scaler> scalers_;  // most recently used first
  std::vector<std::uint8_t> rgb_;
};

}  // namespace

std::shared_ptr<IImageEncoder> shared_turbo_image_encoder() {
  static const auto encoder = std::make_shared<TurboImageEncoder>();
  return encoder;
}

}  // namespace qmaudio::platform
