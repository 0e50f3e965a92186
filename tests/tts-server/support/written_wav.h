#pragma once

// Checks of the WAV files the speech server writes: mono 16-bit PCM at a given rate, whose header sizes agree
// with the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/tts-server/support/speech_server_fixture.h"

namespace tts_server_testing {

inline std::uint32_t le32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

inline std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                  << 8);
}

// Checks a written file as a mono 16-bit PCM WAV at the rate whose sizes agree with the file and whose
// samples are not all zero, and returns its frame count (0 after a failed check).
inline std::uint64_t checked_wav_frames(const std::string& path, std::uint32_t sample_rate) {
    const std::string wav = read_file(path);
    EXPECT_GE(wav.size(), 44U) << path;
    if (wav.size() < 44) return 0;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), wav.size() - 8) << "RIFF size";
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16U) << "format chunk size";
    EXPECT_EQ(le16(wav, 20), 1U) << "PCM";
    EXPECT_EQ(le16(wav, 22), 1U) << "mono";
    EXPECT_EQ(le32(wav, 24), sample_rate);
    EXPECT_EQ(le32(wav, 28), sample_rate * 2) << "byte rate";
    EXPECT_EQ(le16(wav, 32), 2U) << "block align";
    EXPECT_EQ(le16(wav, 34), 16U) << "bits";
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "data size";
    bool sounding = false;
    for (std::size_t at = 44; at + 1 < wav.size() && !sounding; at += 2) sounding = le16(wav, at) != 0;
    EXPECT_TRUE(sounding) << "random weights speak noise, not silence";
    return (wav.size() - 44) / 2;
}

// Checks a written file as the mono 16-bit PCM WAV at the rate of a result without frames: the header
// and a data chunk of no bytes.
inline void expect_empty_wav(const std::string& path, std::uint32_t sample_rate) {
    const std::string wav = read_file(path);
    ASSERT_EQ(wav.size(), 44U) << path;
    EXPECT_EQ(wav.substr(0, 16), std::string("RIFF$\0\0\0WAVEfmt ", 16));
    EXPECT_EQ(le16(wav, 22), 1U) << "mono";
    EXPECT_EQ(le32(wav, 24), sample_rate);
    EXPECT_EQ(wav.substr(36, 8), std::string("data\0\0\0\0", 8));
}

}  // namespace tts_server_testing
