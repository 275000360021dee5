#include "sistema/servico/dados.h"

#include <cstdlib>
#include <filesystem>

namespace voq::sistema {

std::string pastaDados() {
#ifdef _WIN32
    const wchar_t* pd = _wgetenv(L"ProgramData");
    if (!pd || !*pd) return "VOQ Pelumo";
    const std::u8string u = std::filesystem::path(pd).u8string();
    std::string base(u.begin(), u.end());
    if (base.back() == '/' || base.back() == '\\') return base + "VOQ Pelumo";
    return base + "\\VOQ Pelumo";
#else
    const char* pd = std::getenv("ProgramData");
    if (!pd || !*pd) return "/var/lib/voq-pelumo";
    std::string base = pd;
    if (base.back() == '/') return base + "VOQ Pelumo";
    return base + "/VOQ Pelumo";
#endif
}

}  // namespace voq::sistema
