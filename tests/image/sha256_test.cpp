/*
 * Checks the hashing code against published SHA-256 digests, both in one call through Sha256Hex
 * and step by step through Sha256, where Update takes the message in pieces and Final gives the
 * raw digest. The two paths must agree, so the long message is hashed both ways and compared with
 * the same hex text.
 */
#include "image/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor {
namespace {

// The span only points into the string and owns nothing, so the string must outlive every use of
// it.
std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The standard test vectors; the 56-byte one makes the padding spill into a block of its own.
TEST(Sha256Test, StandardVectors) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha256Hex(Bytes(c.message)), c.digest) << c.message;
    }
}

// A million 'a's fed in pieces that straddle the 64-byte blocks every which way.
TEST(Sha256Test, MillionAsInUnevenPieces) {
    const std::vector<std::uint8_t> million(1000000, 'a');
    Sha256 hash;
    std::size_t at = 0;
    // The piece length runs 1, 2, up to 131 and then starts again at 1, since 131 % 131 + 1 is 1.
    // Pieces thus fall both below and above 64 bytes.
    for (std::size_t piece = 1; at < million.size(); piece = piece % 131 + 1) {
        // The last piece is cut to what is left, so subspan never reaches past the vector.
        const std::size_t n = std::min(piece, million.size() - at);
        hash.Update(std::span(million).subspan(at, n));
        at += n;
    }
    const auto digest = hash.Final();
    std::string hex;
    for (const auto b : digest) {
        // Two hex digits and the terminating zero that snprintf writes.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(Sha256Hex(million), hex);
}

}  // namespace
}  // namespace vantor
