#pragma once
#include <string>
#include <string_view>

namespace quarn {

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// n bytes from a cryptographically secure source, as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n_bytes);

}  // namespace quarn
