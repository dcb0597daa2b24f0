// SipHash (Aumasson and Bernstein, "SipHash: a fast short-input PRF"), the
// keyed hash that the repository's id tables use. With a secret random key,
// no one who sees only the table's behaviour can build ids that collide.
// Stateless functions; safe to call from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace service::internal {

// A 128-bit SipHash key, as its two little-endian 64-bit halves.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  bool operator==(const SipKey&) const = default;
};

namespace sip_detail {

inline std::uint64_t load_le64(const char* bytes) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace sip_detail

// SipHash-c-d of `message` under `key`, with the 64-bit output.
template <int kCompressionRounds, int kFinalizationRounds>
std::uint64_t siphash(const SipKey& key, std::string_view message) noexcept {
  sip_detail::State s{
      key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
      key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const char* data = message.data();
  const std::size_t size = message.size();
  const std::size_t full = size - size % 8;
  const auto compress = [&s](std::uint64_t m) noexcept {
    s.v3 ^= m;
    for (int r = 0; r < kCompressionRounds; ++r) s.round();
    s.v0 ^= m;
  };
  for (std::size_t offset = 0; offset < full; offset += 8) {
    compress(sip_detail::load_le64(data + offset));
  }
  // The last block holds the remaining bytes and, in its top byte, the
  // message length modulo 256.
  std::uint64_t last = static_cast<std::uint64_t>(size & 0xFF) << 56;
  for (std::size_t i = full; i < size; ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i]))
            << (8 * (i - full));
  }
  compress(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < kFinalizationRounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The variant the tables use: SipHash-1-3, the choice of Rust's and Python's
// hash tables for the same job, about twice as fast as SipHash-2-4 on ids.
inline std::uint64_t hash_id(const SipKey& key, std::string_view id) noexcept {
  return siphash<1, 3>(key, id);
}

}  // namespace service::internal
