/*
 * Parses SDP text into one record per m= section, picks payload types and extension ids out of
 * those records, and rewrites SDP text on its way into and out of webrtcbin. The parser works on
 * string views and copies only what it stores; attributes belong to the latest m= line seen. The
 * two larger rewriters make two passes over the same lines: the first gathers facts per section,
 * the second writes the output, and both count m= lines alike so that index 0 is the session part.
 * Malformed input is skipped or becomes a zero or an empty value, never an error.
 */
#include "webrtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace voq::webrtc {

namespace {

std::string minusculas(std::string_view s) {
    std::string r(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

bool igualSemCaixa(std::string_view a, std::string_view b) {
    return minusculas(a) == minusculas(b);
}

// Accepts the text only when all of it is a number: "96" gives 96, while "96x", "+96", " 96", an
// empty string and a value too large for T give nothing.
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
    // Without a separator the whole text is the first part and the rest is empty, which is what
    // ends the loops that keep cutting the rest.
    if (i == std::string_view::npos) return {s, {}};
    return {s.substr(0, i), s.substr(i + 1)};
}

// The pointer goes into s.codecs, so it must not be kept across a change to that vector. A payload
// type listed twice resolves to its first entry.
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
        // The first occurrence of a key wins. A key written without a value also gives "", so
        // callers cannot tell it from an absent one.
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
        // Lines may end in CRLF or in a bare LF.
        if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);

        if (linha.starts_with("m=")) {
            // m=<media> <port> <proto> <fmt> ...
            SecaoSdp s;
            auto [midia, resto] = cortar(linha.substr(2));
            s.midia = std::string(midia);
            resto = cortar(resto).second;  // port
            resto = cortar(resto).second;  // proto
            // "m=video 9 UDP/TLS/RTP/SAVPF 96 97" leaves "96 97" here and yields two codecs in
            // that order. Formats that are not numbers, such as webrtc-datachannel, are skipped,
            // so such a section ends up with no codecs.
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
        // Attributes ahead of the first m= line are session-level and have no record to go into.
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
            // Only payload types listed on the m= line have an entry; an rtpmap for another one is
            // ignored.
            if (!c) continue;
            auto [nome, r1] = cortar(cod, '/');
            // For "opus/48000/2", r1 is "48000/2", which splits into clock 48000 and 2 channels;
            // "H264/90000" leaves canais empty, stored as 0.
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
            // "3/sendonly" is reduced to "3"; the direction is not kept.
            id = cortar(id, '/').first;
            auto uri = cortar(resto).first;
            if (auto n = numero<int>(id)) s.extensoes.emplace_back(*n, std::string(uri));
        } else if (atributo == "max-message-size") {
            s.tamanhoMaximo = numero<uint64_t>(valor).value_or(0);
        }
    }
    return secoes;
}

// Returns the first match in m= line order, which is the offerer's order of preference. parametro
// lower-cases the values, so "42E01F" matches too, but a different profile or level does not.
std::optional<int> payloadH264(const SecaoSdp& s) {
    for (const auto& c : s.codecs) {
        if (!igualSemCaixa(c.nome, "H264") || c.relogio != 90000) continue;
        if (parametro(c.formato, "packetization-mode") == "1" &&
            parametro(c.formato, "profile-level-id") == "42e01f")
            return c.payload;
    }
    return std::nullopt;
}

// The channel count has to be written: "opus/48000" parses as 0 channels and is passed over.
std::optional<int> payloadOpus(const SecaoSdp& s) {
    for (const auto& c : s.codecs)
        if (igualSemCaixa(c.nome, "opus") && c.relogio == 48000 && c.canais == 2) return c.payload;
    return std::nullopt;
}

// The URI is compared exactly, case included. 0 is free to mean absent because carimbarRtp uses
// only ids 1 to 14.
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
        // The flag describes the section being read, so the attribute is dropped only there. The
        // line added below goes straight to the output and is not read again, so it survives this
        // test.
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

namespace {

// The lines of an SDP text without their line ends.
std::vector<std::string_view> linhasDe(std::string_view sdp) {
    // The views point into the caller's text, which must outlive them. Blank lines are kept as
    // empty entries, and a final line end adds no extra one.
    std::vector<std::string_view> r;
    while (!sdp.empty()) {
        auto fim = sdp.find('\n');
        std::string_view linha = sdp.substr(0, fim == std::string_view::npos ? sdp.size() : fim + 1);
        sdp.remove_prefix(linha.size());
        while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r'))
            linha.remove_suffix(1);
        r.push_back(linha);
    }
    return r;
}

// The value of an attribute line "a=<nome>:<valor>", or nothing.
std::optional<std::string_view> atributo(std::string_view linha, std::string_view nome) {
    // The size test covers "a=", the name and the colon, so the index on the next line stays in
    // range. For "a=mid:0" and "mid" the result is "0"; a flag attribute with no colon gives
    // nothing.
    if (!linha.starts_with("a=") || linha.size() < 3 + nome.size()) return std::nullopt;
    if (linha.substr(2, nome.size()) != nome || linha[2 + nome.size()] != ':') return std::nullopt;
    return linha.substr(3 + nome.size());
}

// An fmtp value with each parameter once, in the order of first appearance.
std::string semRepetidos(std::string_view formato) {
    std::vector<std::string> vistos;
    std::string r;
    while (!formato.empty()) {
        auto [item, resto] = cortar(formato, ';');
        formato = resto;
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        if (item.empty()) continue;
        // Keys are compared in lower case but written as they came: "a=1; b=2;A=3" becomes
        // "a=1;b=2". An item without "=" is its own key.
        std::string chave = minusculas(cortar(item, '=').first);
        if (std::find(vistos.begin(), vistos.end(), chave) != vistos.end()) continue;
        vistos.push_back(std::move(chave));
        if (!r.empty()) r += ';';
        r += item;
    }
    return r;
}

}  // namespace

// Two passes are needed because the tag section is found by its mid and may come after sections
// that must take its credentials.
std::string comCredenciaisDoGrupo(std::string_view sdp) {
    const auto linhas = linhasDe(sdp);
    // Per section (0 is the session part): its mid and credentials.
    struct Secao {
        std::string mid, ufrag, pwd;
    };
    // Starts with the session part, so that the index counted in the second pass picks the same
    // section.
    std::vector<Secao> secoes(1);
    std::vector<std::string> grupo;
    for (auto linha : linhas) {
        if (linha.starts_with("m=")) {
            secoes.emplace_back();
            continue;
        }
        if (auto v = atributo(linha, "group")) {
            auto [semantica, mids] = cortar(*v);
            // Only the first BUNDLE group counts; groups with other semantics are passed over.
            if (semantica == "BUNDLE" && grupo.empty())
                while (!mids.empty()) {
                    auto [m, resto] = cortar(mids);
                    mids = resto;
                    // Empty names from doubled blanks are left out, so a section without a mid,
                    // stored as "", never matches the group.
                    if (!m.empty()) grupo.emplace_back(m);
                }
        } else if (auto m = atributo(linha, "mid")) {
            secoes.back().mid = std::string(*m);
        } else if (auto u = atributo(linha, "ice-ufrag")) {
            secoes.back().ufrag = std::string(*u);
        } else if (auto p = atributo(linha, "ice-pwd")) {
            secoes.back().pwd = std::string(*p);
        }
    }
    // Taken after the first pass because it points into the vector, and growing that could move
    // the elements.
    const Secao* tag = nullptr;
    if (!grupo.empty())
        for (size_t i = 1; i < secoes.size(); ++i)
            if (secoes[i].mid == grupo.front()) tag = &secoes[i];
    auto noGrupo = [&](const Secao& s) {
        return std::find(grupo.begin(), grupo.end(), s.mid) != grupo.end();
    };

    std::string saida;
    saida.reserve(sdp.size() + 64);
    size_t i = 0;  // the section of the current line
    for (auto linha : linhas) {
        if (linha.starts_with("m=")) ++i;
        const Secao& s = secoes[i];
        // With group "0 1", section 0 using ufrag "aaaa" and section 1 "bbbb", only section 1 is
        // changed. Sections that already share the tag's pair keep their candidates. Credential
        // lines are replaced where they stand; none is added.
        const bool trocar = tag && i > 0 && &s != tag && noGrupo(s) && !tag->ufrag.empty() &&
                            !tag->pwd.empty() && (s.ufrag != tag->ufrag || s.pwd != tag->pwd);
        if (trocar) {
            if (atributo(linha, "ice-ufrag")) {
                saida += "a=ice-ufrag:" + tag->ufrag + "\r\n";
                continue;
            }
            if (atributo(linha, "ice-pwd")) {
                saida += "a=ice-pwd:" + tag->pwd + "\r\n";
                continue;
            }
            if (atributo(linha, "candidate")) continue;
        }
        saida += linha;
        saida += "\r\n";
    }
    return saida;
}

std::string arrumarResposta(std::string_view sdp, const std::vector<NomeTrilha>& trilhas) {
    const auto linhas = linhasDe(sdp);
    // The track of each section (0 is the session part), and whether the section has a=msid.
    std::vector<const NomeTrilha*> trilhaDa(1, nullptr);
    // Gathered in advance because a=msid may follow a=mid, the place where a missing one is
    // inserted.
    std::vector<bool> temMsid(1, false);
    for (auto linha : linhas) {
        if (linha.starts_with("m=")) {
            const auto midia = cortar(linha.substr(2)).first;
            trilhaDa.push_back(nullptr);
            temMsid.push_back(false);
            for (const auto& t : trilhas)
                if (t.midia == midia) trilhaDa.back() = &t;
        } else if (atributo(linha, "msid")) {
            temMsid.back() = true;
        }
    }

    std::string saida;
    saida.reserve(sdp.size() + 64);
    size_t i = 0;
    for (auto linha : linhas) {
        if (linha.starts_with("m=")) ++i;
        const NomeTrilha* t = trilhaDa[i];
        const std::string msid = t ? t->fluxo + " " + t->id : std::string();
        if (t && atributo(linha, "msid")) {
            saida += "a=msid:" + msid + "\r\n";
            continue;
        }
        if (auto v = atributo(linha, "ssrc"); v && t) {
            // a=ssrc:<ssrc> msid:<stream> <track>
            auto [ssrc, resto] = cortar(*v);
            // Other a=ssrc lines, such as those with cname, fall through and are copied as they
            // are.
            if (resto.starts_with("msid:")) {
                saida += "a=ssrc:" + std::string(ssrc) + " msid:" + msid + "\r\n";
                continue;
            }
        }
        // Applies to every section, whether or not a track was matched to it.
        if (auto v = atributo(linha, "fmtp")) {
            auto [pt, formato] = cortar(*v);
            saida += "a=fmtp:" + std::string(pt) + " " + semRepetidos(formato) + "\r\n";
            continue;
        }
        saida += linha;
        saida += "\r\n";
        // The section-level form (RFC 8830), which controllers that ignore a=ssrc read.
        if (t && !temMsid[i] && atributo(linha, "mid")) saida += "a=msid:" + msid + "\r\n";
    }
    return saida;
}

}  // namespace voq::webrtc
