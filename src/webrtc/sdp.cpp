#include "webrtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace voq::webrtc {

namespace {

std::string minusculas(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

bool igualSemCaixa(std::string_view a, std::string_view b) {
    return minusculas(a) == minusculas(b);
}

template <class T>
std::optional<T> numero(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits "a b c" at the first blank: ("a", "b c").
std::pair<std::string_view, std::string_view> cortar(std::string_view s, char sep = ' ') {
    auto i = s.find(sep);
    if (i == std::string_view::npos) return {s, {}};
    return {s.substr(0, i), s.substr(i + 1)};
}

CodecSdp* codecDe(SecaoSdp& s, int pt) {
    for (auto& c : s.codecs)
        if (c.payload == pt) return &c;
    return nullptr;
}

// The value of one key of an fmtp line ("a=1;b=2"), lower case; "" when absent.
std::string parametro(std::string_view formato, std::string_view chave) {
    while (!formato.empty()) {
        auto [item, resto] = cortar(formato, ';');
        formato = resto;
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        auto [k, v] = cortar(item, '=');
        if (igualSemCaixa(k, chave)) return minusculas(v);
    }
    return {};
}

}  // namespace

std::vector<SecaoSdp> analisarSdp(std::string_view sdp) {
    std::vector<SecaoSdp> secoes;
    while (!sdp.empty()) {
        auto fim = sdp.find('\n');
        std::string_view linha = sdp.substr(0, fim);
        sdp = fim == std::string_view::npos ? std::string_view{} : sdp.substr(fim + 1);
        if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);

        if (linha.starts_with("m=")) {
            // m=<media> <port> <proto> <fmt> ...
            SecaoSdp s;
            auto [midia, resto] = cortar(linha.substr(2));
            s.midia = std::string(midia);
            resto = cortar(resto).second;  // port
            resto = cortar(resto).second;  // proto
            while (!resto.empty()) {
                auto [fmt, mais] = cortar(resto);
                resto = mais;
                if (auto pt = numero<int>(fmt)) {
                    CodecSdp c;
                    c.payload = *pt;
                    s.codecs.push_back(std::move(c));
                }
            }
            secoes.push_back(std::move(s));
            continue;
        }
        if (secoes.empty() || !linha.starts_with("a=")) continue;
        SecaoSdp& s = secoes.back();
        auto [atributo, valor] = cortar(linha.substr(2), ':');

        if (atributo == "mid") {
            s.mid = std::string(valor);
        } else if (atributo == "rtpmap") {
            // a=rtpmap:<pt> <name>/<clock>[/<channels>]
            auto [pt, cod] = cortar(valor);
            auto n = numero<int>(pt);
            CodecSdp* c = n ? codecDe(s, *n) : nullptr;
            if (!c) continue;
            auto [nome, r1] = cortar(cod, '/');
            auto [relogio, canais] = cortar(r1, '/');
            c->nome = std::string(nome);
            c->relogio = numero<uint32_t>(relogio).value_or(0);
            c->canais = canais.empty() ? 0 : numero<int>(canais).value_or(0);
        } else if (atributo == "fmtp") {
            auto [pt, formato] = cortar(valor);
            auto n = numero<int>(pt);
            if (CodecSdp* c = n ? codecDe(s, *n) : nullptr) c->formato = std::string(formato);
        } else if (atributo == "extmap") {
            // a=extmap:<id>[/<direction>] <uri> [<attributes>]
            auto [id, resto] = cortar(valor);
            id = cortar(id, '/').first;
            auto uri = cortar(resto).first;
            if (auto n = numero<int>(id)) s.extensoes.emplace_back(*n, std::string(uri));
        } else if (atributo == "max-message-size") {
            s.tamanhoMaximo = numero<uint64_t>(valor).value_or(0);
        }
    }
    return secoes;
}

std::optional<int> payloadH264(const SecaoSdp& s) {
    for (const auto& c : s.codecs) {
        if (!igualSemCaixa(c.nome, "H264") || c.relogio != 90000) continue;
        if (parametro(c.formato, "packetization-mode") == "1" &&
            parametro(c.formato, "profile-level-id") == "42e01f")
            return c.payload;
    }
    return std::nullopt;
}

std::optional<int> payloadOpus(const SecaoSdp& s) {
    for (const auto& c : s.codecs)
        if (igualSemCaixa(c.nome, "opus") && c.relogio == 48000 && c.canais == 2) return c.payload;
    return std::nullopt;
}

int idExtensao(const SecaoSdp& s, std::string_view uri) {
    for (const auto& [id, u] : s.extensoes)
        if (u == uri) return id;
    return 0;
}

std::string comTamanhoMaximo(std::string_view sdp, uint64_t bytes) {
    // Rewritten line by line: an application section gets the attribute right after its m= line
    // and loses any it had; everything else is copied unchanged, with CRLF line ends.
    std::string saida;
    saida.reserve(sdp.size() + 64);
    bool aplicacao = false;
    while (!sdp.empty()) {
        auto fim = sdp.find('\n');
        std::string_view linha = sdp.substr(0, fim == std::string_view::npos ? sdp.size() : fim + 1);
        sdp.remove_prefix(linha.size());
        while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r'))
            linha.remove_suffix(1);
        if (aplicacao && linha.starts_with("a=max-message-size:")) continue;
        saida += linha;
        saida += "\r\n";
        if (linha.starts_with("m=")) {
            aplicacao = linha.starts_with("m=application");
            if (aplicacao) saida += "a=max-message-size:" + std::to_string(bytes) + "\r\n";
        }
    }
    return saida;
}

}  // namespace voq::webrtc
