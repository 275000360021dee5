#pragma once
// Base64 codecs: URL-safe without padding (trust protocol, tokens) and standard with padding
// (pieces of folder listings). Decoders are strict: a padding character, white space or any
// character outside the alphabet is a failure, and so is a length that no encoding can have.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voq {

std::string base64url(std::span<const uint8_t> dados);
std::string base64url(std::string_view dados);
std::optional<std::string> deBase64url(std::string_view texto);

std::string base64(std::span<const uint8_t> dados);
std::string base64(std::string_view dados);
std::optional<std::string> deBase64(std::string_view texto);

std::string hexa(std::span<const uint8_t> dados);  // lower case
std::string hexa(std::string_view dados);

}  // namespace voq
