#include "util/hash.hpp"

#include <openssl/crypto.h>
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

// The algorithm is looked up once per thread, with a context kept for reuse: looking it up for
// every digest costs more than hashing a short text.
// The system's OpenSSL configuration file is not read: nothing here depends on it, and reading it
// costs milliseconds in every process.
struct Sha256 {
    bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() = default;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    thread_local Sha256 sha;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!sha.ready || !sha.md || !sha.ctx || EVP_DigestInit_ex(sha.ctx, sha.md, nullptr) != 1 ||
        EVP_DigestUpdate(sha.ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(sha.ctx, md, &len) != 1) {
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
