/*
 * Checks the engine's SHA-256 against known digests and its implementations against each other.
 * Both tests loop over available_sha256_forms() and push text through digest_in_pieces, which
 * builds a fresh hash for one form, feeds it and finishes it. The first test compares hex text
 * with fixed answers under several piece sizes; the second takes the portable form as the
 * reference for pseudo-random input.
 */
#include "engine/io/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using engine::io::Sha256;
using engine::io::Sha256Form;

std::string hex(const Sha256::Digest& digest) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0F]);
    }
    return text;
}

// The span only views the string, so the string must outlive it.
std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Fed in pieces of `piece` bytes (0: all at once).
Sha256::Digest digest_in_pieces(Sha256Form form, const std::string& text, std::size_t piece) {
    Sha256 hash(form);
    const std::span<const std::byte> all = bytes_of(text);
    // A step of zero would never advance the loop below; one past the size covers the text in a
    // single update. Empty text gets no update at all, just finish().
    if (piece == 0) piece = all.size() + 1;
    for (std::size_t at = 0; at < all.size(); at += piece) hash.update(all.subspan(at, std::min(piece, all.size() - at)));
    return hash.finish();
}

// The examples of the standard and the usual long one.
TEST(Sha256Test, EveryFormGivesTheStandardsDigestsHoweverTheBytesArrive) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // front() needs a non-empty list, and an empty one would let the loops pass without checking
    // anything.
    ASSERT_FALSE(engine::io::available_sha256_forms().empty());
    EXPECT_EQ(engine::io::available_sha256_forms().front(), Sha256Form::portable);
    for (const Sha256Form form : engine::io::available_sha256_forms()) {
        for (const auto& c : cases) {
            // SHA-256 works on 64-byte blocks, and 55 bytes is the most that fits one block
            // together with its padding, so these sizes cut the text before, on and after a block
            // edge.
            for (const std::size_t piece : {0, 1, 55, 63, 64, 65, 4096}) {
                EXPECT_EQ(hex(digest_in_pieces(form, c.text, piece)), c.digest)
                    << "form " << static_cast<int>(form) << ", " << c.text.size() << " bytes in pieces of " << piece;
            }
        }
    }
    EXPECT_EQ(hex(Sha256::of(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The processor's instructions against the portable form on random bytes of every length around
// the block and padding edges and beyond.
TEST(Sha256Test, TheProcessorsFormsAgreeWithThePortableOne) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 random(17);
    for (std::size_t size = 0; size < 300; ++size) {
        std::string text(size, '\0');
        for (char& c : text) c = static_cast<char>(random());
        const Sha256::Digest portable = digest_in_pieces(Sha256Form::portable, text, 0);
        for (const Sha256Form form : engine::io::available_sha256_forms()) {
            EXPECT_EQ(digest_in_pieces(form, text, 0), portable) << static_cast<int>(form) << ", " << size << " bytes";
        }
    }
}

}  // namespace
