#include "arquivos/caminhos.h"

namespace voq::arquivos {

namespace {

bool letra(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool separador(char c, EstiloCaminho e) {
    return c == '/' || (e == EstiloCaminho::windows && c == '\\');
}

char sep(EstiloCaminho e) {
    return e == EstiloCaminho::windows ? '\\' : '/';
}

// Length of the volume at the start: "C:" under the Windows rules, nothing else. UNC and device
// prefixes are left to the path part on purpose: they clean to a rooted path without a drive,
// which the acceptance rule refuses all the same.
size_t volume(std::string_view p, EstiloCaminho e) {
    if (e == EstiloCaminho::windows && p.size() >= 2 && p[1] == ':' && letra(p[0])) return 2;
    return 0;
}

}  // namespace

std::string limparCaminho(std::string_view entrada, EstiloCaminho e) {
    const char s = sep(e);
    const size_t vol = volume(entrada, e);
    std::string out(entrada.substr(0, vol));
    std::string_view p = entrada.substr(vol);
    if (p.empty()) return out + ".";

    const bool raiz = separador(p[0], e);
    const size_t inicio = out.size();  // everything before belongs to the volume
    size_t limite = inicio;            // ".." never backs up past this point
    if (raiz) {
        out.push_back(s);
        limite = out.size();
    }
    size_t r = 0;
    const size_t n = p.size();
    while (r < n) {
        if (separador(p[r], e)) {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || separador(p[r + 1], e))) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || separador(p[r + 2], e))) {
            r += 2;
            if (out.size() > limite) {
                // Drop the last element (and the separator before it).
                size_t w = out.size() - 1;
                while (w > limite && out[w] != s)
                    --w;
                out.resize(w);
            } else if (!raiz) {
                // A relative path keeps leading ".." elements.
                if (out.size() > inicio) out.push_back(s);
                out += "..";
                limite = out.size();
            }
        } else {
            if (out.size() > (raiz ? inicio + 1 : inicio)) out.push_back(s);
            for (; r < n && !separador(p[r], e); ++r)
                out.push_back(p[r]);
        }
    }
    if (out.size() == inicio) out.push_back('.');

    if (e == EstiloCaminho::windows && vol == 0 && !raiz) {
        // "a\..\C:\x" would otherwise clean to the drive path "C:\x".
        std::string_view resto(out);
        const std::string_view primeiro = resto.substr(0, resto.find(s));
        if (primeiro.find(':') != std::string_view::npos) out = std::string(".") + s + out;
    }
    return out;
}

bool localValido(std::string_view p, EstiloCaminho e) {
    if (e == EstiloCaminho::posix) return !p.empty() && p[0] == '/';
    return p.size() > 2 && letra(p[0]) && p[1] == ':' && p[2] == '\\' &&
           p.find(':', 2) == std::string_view::npos;
}

bool localValido(std::string_view limpo) {
    return localValido(limpo, plataforma::estiloCaminho());
}

std::string pastaAcima(std::string_view limpo, EstiloCaminho e) {
    const size_t vol = volume(limpo, e);
    size_t i = limpo.size();
    while (i > vol && !separador(limpo[i - 1], e))
        --i;
    std::string pai(limpo.substr(0, vol));
    pai += limparCaminho(limpo.substr(vol, i - vol), e);
    if (pai == limpo) return "";
    return pai;
}

std::string nomeFinal(std::string_view limpo, EstiloCaminho e) {
    std::string_view p = limpo.substr(volume(limpo, e));
    while (!p.empty() && separador(p.back(), e))
        p.remove_suffix(1);
    size_t i = p.size();
    while (i > 0 && !separador(p[i - 1], e))
        --i;
    return std::string(p.substr(i));
}

std::string juntarCaminho(std::string_view pasta, std::string_view nome, EstiloCaminho e) {
    std::string j(pasta);
    j.push_back(sep(e));
    j += nome;
    return limparCaminho(j, e);
}

std::vector<std::string> discosDaMascara(uint32_t mascara) {
    std::vector<std::string> r;
    for (int i = 0; i < 26; ++i)
        if (mascara & (uint32_t{1} << i)) r.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
    return r;
}

}  // namespace voq::arquivos
