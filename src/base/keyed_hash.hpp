/*
 * SipHash-1-3 keyed 64-bit hash of a text followed by one 0xFF byte, for a 128-bit key given as
 * two 64-bit halves. The text is read as little-endian 8-byte words, one compression round each.
 * The last word carries the leftover bytes, the 0xFF and the low byte of the length (text plus
 * one) in its top byte. Three finishing rounds follow, and the four state words are folded into
 * the result.
 */
#pragma once
// SipHash-1-3, a keyed 64-bit hash, over a text's bytes and one 0xFF byte.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace trelvo_lib {

struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

inline std::uint64_t siphash13(std::string_view text, HashKey key) noexcept {
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
    // One SipRound. SipHash-1-3 runs it once per message word and three times at the end.
    const auto round = [&] {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    };
    const auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    };
    const auto load_le = [](const unsigned char* p, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return m;
    };

    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The bytes that fill whole words. For a 10-byte text this is 8, which leaves 2 bytes for the
    // tail.
    const std::size_t full = text.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) compress(load_le(bytes + i, 8));

    // The tail, the 0xFF terminator, and the message length in the top byte.
    unsigned char tail[16] = {};
    const std::size_t rest = text.size() - full;
    if (rest > 0) std::memcpy(tail, bytes + full, rest);
    tail[rest] = 0xFF;
    const std::size_t total = text.size() + 1;
    std::size_t tail_len = rest + 1;
    // When the leftover bytes and the 0xFF make exactly 8, they form a word of their own. Seven
    // leftover bytes take this branch, and the last word then holds only the length byte.
    if (tail_len == 8) {
        compress(load_le(tail, 8));
        tail_len = 0;
    }
    const std::size_t off = tail_len == 0 ? 8 : 0;
    // For the 10-byte text, this word is the 2 tail bytes, then 0xFF, then 11 in the top byte.
    compress(load_le(tail + off, tail_len) | (static_cast<std::uint64_t>(total & 0xFF) << 56));

    // Marks the start of finalisation, as SipHash's 64-bit output requires.
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace trelvo_lib
