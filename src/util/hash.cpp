#include "util/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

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

// The digest is computed by libcrypto's SHA-256 itself, not through its provider interface: the
// first digest through that interface loads the default provider and its tables of algorithm
// names, which costs a millisecond in every process, and the engine starts on every prompt.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
std::string sha256_hex(std::string_view bytes) {
    SHA256_CTX ctx;
    unsigned char md[SHA256_DIGEST_LENGTH];
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(md, &ctx) != 1) {
        throw std::runtime_error("SHA-256 could not be computed.");
    }
    return to_hex(md, sizeof md);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string random_hex(std::size_t n_bytes) {
    // The system's OpenSSL configuration file is not read: nothing here depends on it, and reading
    // it costs milliseconds.
    static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)ready;
    std::vector<unsigned char> buf(n_bytes);
    if (n_bytes && RAND_bytes(buf.data(), static_cast<int>(n_bytes)) != 1) {
        throw std::runtime_error("the system's secure random source gave no bytes.");
    }
    return to_hex(buf.data(), n_bytes);
}

}  // namespace quarn
