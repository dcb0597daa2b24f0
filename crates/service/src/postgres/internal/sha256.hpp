// SHA-256 (FIPS 180-4), the digest that keys the PostgreSQL tables' rows:
// computed here rather than by the server, whose sha256() costs more per
// call than the rest of a point read. A pure function, safe from any
// thread. Not installed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace service::internal::pg {

using Digest = std::array<unsigned char, 32>;

// The SHA-256 of `bytes`. O(size); allocates nothing.
[[nodiscard]] Digest sha256(std::string_view bytes) noexcept;

}  // namespace service::internal::pg
