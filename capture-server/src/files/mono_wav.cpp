#include "capture-server/src/files/mono_wav.h"

#include <cstring>

namespace qmaudio {

namespace {

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::array<std::uint8_t, 44> mono16_wav_header(std::uint32_t data_bytes, std::uint32_t rate) {
  std::array<std::uint8_t, 44> header{};
  std::uint8_t* h = header.data();
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, data_bytes + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, 1);  // one channel
  put_u32(h + 24, rate);
  put_u32(h + 28, rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  return header;
}

}  // namespace qmaudio
