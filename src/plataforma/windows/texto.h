#pragma once
// UTF-8 (the program's own strings) to and from UTF-16 (what the W functions of the Windows API
// take). Lengths are explicit, so embedded NULs survive; a NUL-terminated buffer for the API is
// `.c_str()` of the result.
//
// Invalid input is not an error: ill-formed UTF-8 bytes and unpaired surrogates each become
// U+FFFD, as the system's own converters do. Texts that reach a person stay readable that way;
// code that must round-trip arbitrary file names has to keep the UTF-16 form instead.

#include <string>
#include <string_view>

namespace voq::plataforma {

std::wstring paraUtf16(std::string_view utf8);
std::string paraUtf8(std::wstring_view utf16);

}  // namespace voq::plataforma
