// Random identifiers, drawn from the kernel's random source directly, so that the hook
// program, which must not load libsodium, shares them.
#include "engine/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tv {

void random_bytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: no identifier may be made at all
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::string random_hex(size_t count) {
  std::vector<uint8_t> buf(count);
  random_bytes(buf.data(), count);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(count * 2);
  for (uint8_t b : buf) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string random_hex_id() { return random_hex(16); }

std::string uuid_v4_text() {
  uint8_t b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

}  // namespace tv
