#pragma once
// Paths are kept as UTF-8 text everywhere; these turn them into filesystem paths and back without
// going through the system's narrow code page (which on Windows is not UTF-8).

#include <filesystem>
#include <string>

namespace voq {

inline std::filesystem::path caminho(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace voq
