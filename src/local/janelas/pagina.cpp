// The page text, the status probe and the real system behind the flows.

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "comum/config.h"
#include "comum/embutido.h"
#include "comum/json.h"
#include "local/janelas/janelas.h"
#include "plataforma/instalacao.h"
#include "plataforma/sistema.h"

// Supplies what the window flows need from outside: the embedded page with its opening screen
// chosen, the agent's state over a local HTTP request, and the platform functions bound into a
// `Sistema`. A probe runs from `lerLocal`, which sends the request, to `lerRespostaEstado`, which
// splits the raw answer, rebuilds its body and decodes the JSON. `rodarPapel` builds the real
// `Sistema` and runs one window role with it.
VOQ_EMBUTIDO(pagina_janelas)

namespace voq::local {

std::string paginaLocal(const std::string& modo) {
    std::string p(embutido::pagina_janelas());
    const std::string vazio = "data-modo=\"\"";
    const size_t i = p.find(vazio);
    // `modo` goes in verbatim, so it must hold no quote; the flows pass fixed words, as in
    // `data-modo="abrindo"`. Without the marker the page is returned unchanged.
    if (i != std::string::npos) p.replace(i, vazio.size(), "data-modo=\"" + modo + "\"");
    return p;
}

namespace {

bool semCaixaIgual(std::string_view a, std::string_view b) {
    return mesmoNome(a, b);
}

// The body of a chunked answer; false when the framing is broken.
bool juntarPedacos(std::string_view corpo, std::string& saida) {
    for (;;) {
        const size_t fimLinha = corpo.find("\r\n");
        if (fimLinha == std::string_view::npos) return false;
        size_t tam = 0;
        size_t i = 0;
        for (; i < fimLinha && std::isxdigit(static_cast<unsigned char>(corpo[i])); i++) {
            // Checked before each multiplication, so `tam` stays below about 2^28 and neither it
            // nor the later `tam + 2` can overflow.
            if (tam > (1u << 24)) return false;
            const char c = corpo[i];
            // Setting bit 0x20 folds A-F to a-f: "1A" gives 1, then 1 * 16 + 10 = 26. Parsing
            // stops at the first non-hex character, so a chunk extension after the size is
            // ignored.
            tam = tam * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (i == 0) return false;
        corpo.remove_prefix(fimLinha + 2);
        // The zero-size chunk ends the body; trailers after it are not read.
        if (tam == 0) return true;
        if (corpo.size() < tam + 2) return false;
        saida.append(corpo.substr(0, tam));
        // The extra 2 steps over the line break that closes the chunk's data.
        corpo.remove_prefix(tam + 2);
    }
}

}  // namespace

Resultado<estadoLocal> lerRespostaEstado(const std::string& resposta) {
    const size_t fimCab = resposta.find("\r\n\r\n");
    if (fimCab == std::string::npos) return Erro("resposta incompleta do programa");
    std::string_view cab(resposta.data(), fimCab);
    std::string_view linha = cab.substr(0, cab.find("\r\n"));
    // "HTTP/1.1 200 OK": the status line's text is what follows the version.
    const size_t esp = linha.find(' ');
    if (esp == std::string_view::npos || linha.substr(0, 5) != "HTTP/")
        return Erro("resposta inválida do programa");
    std::string_view status = linha.substr(esp + 1);
    // The code must be exactly three digits: "200" and "200 OK" pass, "2000" does not.
    if (status.substr(0, 3) != "200" || (status.size() > 3 && status[3] != ' '))
        return Erro(std::string(status));

    bool pedacos = false;
    std::optional<size_t> tamanho;
    size_t pos = cab.find("\r\n");
    // Each turn drops the line before `pos`, starting with the status line. `cab` excludes the
    // final blank line, so the last header has no line break after it: `pos` becomes npos,
    // `substr` takes the rest, and the loop ends after that header.
    while (pos != std::string_view::npos) {
        cab.remove_prefix(pos + 2);
        pos = cab.find("\r\n");
        std::string_view h = cab.substr(0, pos);
        const size_t dp = h.find(':');
        if (dp == std::string_view::npos) continue;
        std::string_view nome = h.substr(0, dp), valor = h.substr(dp + 1);
        while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t'))
            valor.remove_prefix(1);
        if (semCaixaIgual(nome, "Transfer-Encoding") && semCaixaIgual(valor, "chunked")) pedacos = true;
        if (semCaixaIgual(nome, "Content-Length"))
            tamanho = std::strtoull(std::string(valor).c_str(), nullptr, 10);
    }
    std::string_view resto(resposta.data() + fimCab + 4, resposta.size() - fimCab - 4);
    std::string corpo;
    // Chunked framing takes precedence over a length, as HTTP requires. With neither, the body
    // runs until the connection closes.
    if (pedacos) {
        if (!juntarPedacos(resto, corpo)) return Erro("resposta incompleta do programa");
    } else if (tamanho) {
        if (resto.size() < *tamanho) return Erro("resposta incompleta do programa");
        corpo = std::string(resto.substr(0, *tamanho));
    } else {
        corpo = std::string(resto);
    }

    auto j = analisarJson(corpo);
    if (!j) return j.erro();
    if (!j->is_object()) return Erro("estado ilegível");
    estadoLocal e;
    if (Erro x = lerTexto(*j, "versao", e.Versao)) return x;
    if (Erro x = lerTexto(*j, "id", e.ID)) return x;
    if (Erro x = lerTexto(*j, "pc", e.PC)) return x;
    if (Erro x = lerLogico(*j, "online", e.Online)) return x;
    // Absent and null both leave the list empty, while a wrong type fails the whole decode. The
    // same holds for "pedido", which the server sends as null when there is no request to show.
    if (const Json* q = membro(*j, "quem"); q && !q->is_null()) {
        if (!q->is_array()) return Erro("quem: não é uma lista");
        for (const auto& n : *q) {
            if (!n.is_string()) return Erro("quem: não é uma lista de textos");
            e.Quem.push_back(n.get<std::string>());
        }
    }
    if (const Json* p = membro(*j, "pedido"); p && !p->is_null()) {
        if (!p->is_object()) return Erro("pedido: não é um objeto");
        e.TemPedido = true;
        if (Erro x = lerTexto(*p, "id", e.PedidoID)) return x;
        if (Erro x = lerTexto(*p, "de", e.PedidoDe)) return x;
    }
    if (Erro x = lerTexto(*j, "controlando", e.Controlando)) return x;
    return e;
}

Resultado<estadoLocal> lerLocal() {
    const std::string porta = config::kPortaPadrao;
    // The page server compares Host with its own address and port exactly and answers 421
    // otherwise, so the port must be part of it.
    const std::string pedido = "GET /estado HTTP/1.1\r\nHost: 127.0.0.1:" + porta +
                               "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    auto r = plataforma::trocarLocal(porta, pedido, kPrazoLerLocal);
    if (!r) return r.erro();
    return lerRespostaEstado(*r);
}

std::string exeInstalado() {
    return plataforma::lugaresInstalacao().exe;
}

Sistema sistemaReal(PedirInstalacao pedir) {
    Sistema s;
    s.umaSo = plataforma::umaSo;
    s.caminhoProprio = plataforma::caminhoDoExecutavel;
    s.exeInstalado = exeInstalado;
    s.existe = plataforma::existeArquivo;
    s.lerLocal = [] { return lerLocal(); };
    s.novaJanela = plataforma::novaJanela;
    s.dpiDoSistema = plataforma::dpiDoSistema;
    s.areaDeTrabalho = plataforma::areaDeTrabalho;
    s.dpiDaJanela = plataforma::dpiDaJanela;
    s.fazerFaixa = plataforma::fazerFaixa;
    s.perguntar = plataforma::perguntar;
    s.abrirNoNavegador = plataforma::abrirNoNavegador;
    // May be empty; the flows test it before calling and report an error text instead.
    s.pedirInstalacao = std::move(pedir);
    s.dormir = [](const Ctx& fim, std::chrono::milliseconds d) { return dormir(fim, d); };
    return s;
}

int rodarPapel(Erro (*papel)(const Sistema&), PedirInstalacao pedir) {
    // Must outlive the role, because the tasks it starts hold references to this object; both
    // roles join them before returning.
    const Sistema s = sistemaReal(std::move(pedir));
    if (Erro e = papel(s)) {
        plataforma::caixa(e.texto(), plataforma::kIconeErro);
        return 1;
    }
    return 0;
}

}  // namespace voq::local
