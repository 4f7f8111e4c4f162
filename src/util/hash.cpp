#include "util/hash.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace quarn {

namespace {
std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char H[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = H[p[i] >> 4];
        out[2 * i + 1] = H[p[i] & 0xF];
    }
    return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 could not be computed.");
    }
    return to_hex(md, len);
}

std::string random_hex(std::size_t n_bytes) {
    std::vector<unsigned char> buf(n_bytes);
    if (n_bytes && RAND_bytes(buf.data(), static_cast<int>(n_bytes)) != 1) {
        throw std::runtime_error("the system's secure random source gave no bytes.");
    }
    return to_hex(buf.data(), n_bytes);
}

}  // namespace quarn
