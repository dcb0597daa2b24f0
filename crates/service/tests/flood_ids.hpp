// Ids that all share one std::hash<std::string> value under libstdc++, for
// the flooding test and benchmark. libstdc++ hashes 8-byte words w as
//   h = (h ^ f(w)) * m,  f(w) = shift_mix(w * m) * m,
// with f a bijection. Flipping the top bit of f(w) in two consecutive words
// cancels out: (h ^ a ^ 2^63) * m = ((h ^ a) * m) ^ 2^63 for odd m. So each
// 16-byte unit of an id has two interchangeable contents, and n units give
// 2^n ids of one length and one hash, whatever the seed.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace flood {

inline constexpr std::uint64_t kMul = (0xc6a4a793ULL << 32) + 0x5bd1e995ULL;

inline std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration doubles the good bits.
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

inline std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
inline std::uint64_t mix(std::uint64_t word) {
  return shift_mix(word * kMul) * kMul;
}
// shift_mix by 47 >= 32 bits is its own inverse.
inline std::uint64_t unmix(std::uint64_t mixed) {
  const std::uint64_t inv = inverse(kMul);
  return shift_mix(mixed * inv) * inv;
}

inline void put_word(std::string& out, std::uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, 8);
  out.append(bytes, 8);
}

// 2^units distinct ids of 16 * units bytes that collide under std::hash.
inline std::vector<std::string> colliding_ids(unsigned units,
                                              std::uint32_t seed = 1) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> first(units);
  std::vector<std::uint64_t> second(units);
  for (unsigned u = 0; u < units; ++u) {
    first[u] = random();
    second[u] = random();
  }
  std::vector<std::string> ids;
  ids.reserve(std::size_t{1} << units);
  for (std::uint64_t choice = 0; choice < (std::uint64_t{1} << units);
       ++choice) {
    std::string id;
    id.reserve(std::size_t{16} * units);
    for (unsigned u = 0; u < units; ++u) {
      std::uint64_t a = first[u];
      std::uint64_t b = second[u];
      if (((choice >> u) & 1) != 0) {
        a = unmix(mix(a) ^ (std::uint64_t{1} << 63));
        b = unmix(mix(b) ^ (std::uint64_t{1} << 63));
      }
      put_word(id, a);
      put_word(id, b);
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

// As many random ids of the same length, for comparison.
inline std::vector<std::string> random_ids(unsigned units,
                                           std::uint32_t seed = 2) {
  std::mt19937_64 random(seed);
  std::vector<std::string> ids(std::size_t{1} << units);
  for (std::string& id : ids) {
    for (unsigned w = 0; w < 2 * units; ++w) put_word(id, random());
  }
  return ids;
}

}  // namespace flood
