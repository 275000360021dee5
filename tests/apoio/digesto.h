#pragma once
// SHA-256 for the tests (OpenSSL's libcrypto; the folder's tests link it).

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace voq::teste {

// The 32 bytes of the digest.
inline std::string sha256(std::string_view dados) {
    unsigned char r[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(dados.data(), dados.size(), r, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(r), n);
}

// The digest as lower-case hexadecimal.
inline std::string sha256Hex(std::string_view dados) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string r;
    for (unsigned char b : sha256(dados)) {
        r += kHex[b >> 4];
        r += kHex[b & 15];
    }
    return r;
}

}  // namespace voq::teste
