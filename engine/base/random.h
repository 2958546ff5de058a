// Random identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace tv {

/// Fills the buffer with cryptographically random bytes.
void random_bytes(void* out, size_t size);
/// 16 random bytes as 32 lower-case hex digits.
std::string random_hex_id();
/// `count` random bytes as 2*count lower-case hex digits.
std::string random_hex(size_t count);
/// A random version-4 UUID as 36 lower-case characters (8-4-4-4-12).
std::string uuid_v4_text();

}  // namespace tv
