#include "comum/base64.h"

#include <array>

namespace voq {

namespace {

constexpr char kPadrao[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string codificar(const uint8_t* p, size_t n, const char* alfabeto, bool preencher) {
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        s += alfabeto[v >> 18];
        s += alfabeto[(v >> 12) & 63];
        s += alfabeto[(v >> 6) & 63];
        s += alfabeto[v & 63];
    }
    size_t resto = n - i;
    if (resto == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        s += alfabeto[v >> 18];
        s += alfabeto[(v >> 12) & 63];
        if (preencher) s += "==";
    } else if (resto == 2) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        s += alfabeto[v >> 18];
        s += alfabeto[(v >> 12) & 63];
        s += alfabeto[(v >> 6) & 63];
        if (preencher) s += '=';
    }
    return s;
}

std::array<int8_t, 256> tabela(const char* alfabeto) {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; i++)
        t[uint8_t(alfabeto[i])] = int8_t(i);
    return t;
}

// Decodes groups of the alphabet without padding; the caller has removed any padding already.
std::optional<std::string> decodificar(std::string_view s, const std::array<int8_t, 256>& t) {
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : s) {
        int v = t[c];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

const auto kTabPadrao = tabela(kPadrao);
const auto kTabUrl = tabela(kUrl);

}  // namespace

std::string base64url(std::span<const uint8_t> d) {
    return codificar(d.data(), d.size(), kUrl, false);
}
std::string base64url(std::string_view d) {
    return codificar(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kUrl, false);
}
std::optional<std::string> deBase64url(std::string_view s) {
    return decodificar(s, kTabUrl);
}

std::string base64(std::span<const uint8_t> d) {
    return codificar(d.data(), d.size(), kPadrao, true);
}
std::string base64(std::string_view d) {
    return codificar(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kPadrao, true);
}
std::optional<std::string> deBase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t corpo = s.size();
    if (corpo >= 1 && s[corpo - 1] == '=') corpo--;
    if (corpo >= 1 && s[corpo - 1] == '=' && corpo + 1 == s.size()) corpo--;
    // Padding completes the last group to 4 characters exactly.
    if (corpo != s.size() && (corpo % 4) < 2) return std::nullopt;
    return decodificar(s.substr(0, corpo), kTabPadrao);
}

std::string hexa(std::span<const uint8_t> d) {
    static constexpr char h[] = "0123456789abcdef";
    std::string s;
    s.reserve(d.size() * 2);
    for (uint8_t b : d) {
        s += h[b >> 4];
        s += h[b & 15];
    }
    return s;
}
std::string hexa(std::string_view d) {
    return hexa(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
}

}  // namespace voq
