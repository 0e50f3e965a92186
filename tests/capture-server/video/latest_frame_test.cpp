/*
 * Checks how LatestFrame reduces a stream of captured images to one small JPEG of the newest kept
 * picture. Most of the tests go through offer(), which decides by the frame's timestamp whether to
 * encode, and then look at latest() and encoded(). The timing and failure tests use an encoder
 * double that counts calls and returns a stub, so they depend on no real compression. The last
 * test runs the real TurboJPEG encoder and compares the decoded result with a reference computed
 * from the source image.
 */
#include "capture-server/src/video/latest_frame.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

#include "capture-server/platform/jpeg/turbo_image_encoder.h"
#include "tests/capture-server/support/synthetic_frames.h"

namespace qmaudio {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// Returns just the two-byte JPEG start marker on success, since these tests never decode the
// result. An empty vector stands for a failed encoding, and the call is counted either way.
class CountingEncoder final : public IImageEncoder {
 public:
  std::vector<std::uint8_t> jpeg(const NV12Image&, int width, int height, double quality) override {
    ++calls;
    lastWidth = width;
    lastHeight = height;
    lastQuality = quality;
    return fails ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0xFF, 0xD8};
  }
  int calls = 0;
  int lastWidth = 0, lastHeight = 0;
  double lastQuality = 0;
  bool fails = false;
};

// Widths up to 640 are kept as they are; wider frames shrink to 640 with the height in proportion.
// For 1281x721 that gives 721 × 640 / 1281 ≈ 360.2, hence 360. For 6400x4 it gives 0.4, which is
// raised to 1 so that an image never has zero rows. A zero or negative side has no size at all.
TEST(LatestFrame, StoredSize) {
  const struct {
    int width, height;
    std::optional<LatestFrame::Size> size;
  } cases[] = {{1920, 1080, LatestFrame::Size{640, 360}},
               {640, 480, LatestFrame::Size{640, 480}},
               {320, 200, LatestFrame::Size{320, 200}},
               {1281, 721, LatestFrame::Size{640, 360}},
               {6400, 4, LatestFrame::Size{640, 1}},
               {10000, 1, LatestFrame::Size{640, 1}},
               {0, 480, std::nullopt},
               {640, -1, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(LatestFrame::storedSize(c.width, c.height, 640), c.size);
  }
}

TEST(LatestFrame, KeepsAboutFifteenFramesASecond) {
  auto encoder = std::make_shared<CountingEncoder>();
  LatestFrame latest(encoder);
  auto image = testing::gradient_image(64, 48, 0);
  std::vector<std::uint64_t> kept;
  for (int k = 0; k < 30; ++k) {
    const std::uint64_t at = 1'000'000'000ull + static_cast<std::uint64_t>(k) * 10 * kMs;
    latest.offer(*image, at);
    // A frame counts as kept only if the stored picture now carries its timestamp; a thinned frame
    // leaves the earlier picture in place.
    if (latest.latest() && latest.latest()->atNs == at) kept.push_back(at / kMs - 1000);
  }
  // 10 ms apart: every seventh frame (70 ms ≥ 66.7 ms − 2 ms; 60 ms is not).
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{0, 70, 140, 210, 280}));
  EXPECT_EQ(latest.encoded(), 5);
  EXPECT_EQ(encoder->lastQuality, 0.7);
  // A frame older than the last kept one is never thinned away.
  latest.offer(*image, 1'000'000'000ull);
  EXPECT_EQ(latest.latest()->atNs, 1'000'000'000ull);
  // 64.7 ms after it is within the 2 ms slack.
  latest.offer(*image, 1'064'700'000ull);
  // 1/15 s less the slack is about 64.667 ms, so this frame passes by a narrow margin.
  EXPECT_EQ(latest.latest()->atNs, 1'064'700'000ull);
}

TEST(LatestFrame, FailedEncodingKeepsNothingAndWaitsAFullInterval) {
  auto encoder = std::make_shared<CountingEncoder>();
  encoder->fails = true;
  LatestFrame latest(encoder);
  auto image = testing::gradient_image(64, 48, 0);
  latest.offer(*image, 0);
  EXPECT_EQ(latest.latest(), nullptr);
  encoder->fails = false;
  latest.offer(*image, 30 * kMs);
  // The count stays at 1 because the failed attempt at 0 ms also starts the interval: the frame at
  // 30 ms is turned away before it reaches the encoder, and the one at 70 ms is the next to be
  // tried.
  EXPECT_EQ(encoder->calls, 1);
  latest.offer(*image, 70 * kMs);
  ASSERT_NE(latest.latest(), nullptr);
  // Only successful encodings are counted here, although the encoder was called twice.
  EXPECT_EQ(latest.encoded(), 1);
}

// BT.709 video-range YCbCr to 8-bit RGB, the capture devices' colours.
std::array<double, 3> rgb_of(double y, double cb, double cr) {
  // Luma covers 219 steps from 16 and chroma 224 steps around 128, so y = 16 maps to 0 and y = 235
  // to 255. The results are not limited to 0..255; the caller clamps them.
  const double l = (y - 16) * 255.0 / 219.0;
  const double b = (cb - 128) * 255.0 / 224.0;
  const double r = (cr - 128) * 255.0 / 224.0;
  return {l + 1.5748 * r, l - 0.1873 * b - 0.4681 * r, l + 1.8556 * b};
}

TEST(LatestFrame, WideFrameBecomesASmallJpegOfTheSamePicture) {
  LatestFrame latest(platform::shared_turbo_image_encoder());
  auto image = testing::gradient_image(1920, 1080, 5);
  latest.offer(*image, 42);
  auto picture = latest.latest();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->atNs, 42u);

  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, picture->data.data(), picture->data.size(), &width, &height, &subsampling,
                                &colourspace),
            0);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 360);
  // Sized from the decoded header, so the header has to be read before the pixels.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  // A pitch of 0 means tightly packed rows of width × 3 bytes, which the index into rgb below
  // relies on.
  ASSERT_EQ(
      tjDecompress2(decoder, picture->data.data(), picture->data.size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(decoder);

  // Against a naive reference: each output pixel is the average colour of its 3×3 block of
  // input pixels. Edges of the counter blocks blur differently, so the mean error is the
  // measure, over the gradient below them.
  double error = 0;
  int count = 0;
  for (int oy = 8; oy < height; ++oy) {
    for (int ox = 0; ox < width; ++ox) {
      std::array<double, 3> sum{};
      for (int dy = 0; dy < 3; ++dy) {
        for (int dx = 0; dx < 3; ++dx) {
          // The factor is exactly 3 (1920 / 640 and 1080 / 360), so the last output pixel reads
          // column 639 × 3 + 2 = 1919 and row 359 × 3 + 2 = 1079, the edge of the input.
          const int x = 3 * ox + dx, y = 3 * oy + dy;
          const double Y = image->luma()[y * image->lumaStride() + x];
          // NV12 stores one interleaved Cb, Cr pair for each 2×2 block of pixels. Columns 4 and 5
          // both lead to byte offset 4, and rows 4 and 5 to chroma row 2.
          const std::uint8_t* c = image->chroma() + (y / 2) * image->chromaStride() + 2 * (x / 2);
          const auto p = rgb_of(Y, c[0], c[1]);
          for (int k = 0; k < 3; ++k) sum[k] += std::clamp(p[k], 0.0, 255.0) / 9;
        }
      }
      for (int k = 0; k < 3; ++k) error += std::fabs(sum[k] - rgb[static_cast<std::size_t>((oy * width + ox) * 3 + k)]);
      count += 3;
    }
  }
  EXPECT_LT(error / count, 4.0);
}

}  // namespace
}  // namespace qmaudio
