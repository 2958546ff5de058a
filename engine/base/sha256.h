// SHA-256 (FIPS 180-4), written out so that the hook program can hash a file without
// loading a crypto library; the engine's fingerprints use the same code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

/// The 32-byte digest of the bytes.
std::array<uint8_t, 32> sha256_digest(std::string_view bytes);

/// The digest as 64 lower-case hexadecimal digits.
std::string bytes_sha256_hex(std::string_view bytes);

}  // namespace tv
