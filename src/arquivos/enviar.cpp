// Uploads on an "enviar" channel, and the making of the received files.

#include <filesystem>
#include <mutex>
#include <system_error>

#include "arquivos/arquivos.h"
#include "arquivos/textos.h"
#include "comum/caminho.h"

namespace voq::arquivos {

namespace {

constexpr size_t kMaxNome = 200;
constexpr int kMaxNumero = 999;

bool reservado(char c) {
    return static_cast<unsigned char>(c) < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' ||
           c == '\\' || c == '|' || c == '?' || c == '*';
}

// Length of the Unicode white space that `s` begins (frente) or ends (!frente) with, 0 when none.
// ASCII controls are already "_" by now, so the blank and the wider Unicode spaces remain.
size_t espaco(std::string_view s, bool frente) {
    static constexpr std::string_view kEspacos[] = {
        " ",
        "\xC2\x85",      // U+0085
        "\xC2\xA0",      // U+00A0
        "\xE1\x9A\x80",  // U+1680
        "\xE2\x80\x80",
        "\xE2\x80\x81",
        "\xE2\x80\x82",
        "\xE2\x80\x83",
        "\xE2\x80\x84",
        "\xE2\x80\x85",
        "\xE2\x80\x86",
        "\xE2\x80\x87",
        "\xE2\x80\x88",
        "\xE2\x80\x89",
        "\xE2\x80\x8A",  // U+2000-200A
        "\xE2\x80\xA8",
        "\xE2\x80\xA9",
        "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
        "\xE2\x81\x9F",  // U+205F
        "\xE3\x80\x80",  // U+3000
    };
    for (std::string_view e : kEspacos)
        if (frente ? s.starts_with(e) : s.ends_with(e)) return e.size();
    return 0;
}

bool mesmoTexto(std::string_view a, std::string_view b) {
    return mesmoNome(a, b);
}

// Device names of Windows, compared without regard to letter case. The superscript digits count:
// Windows opens COM¹ to COM³ and LPT¹ to LPT³ as devices too.
bool nomeDeDispositivo(std::string_view b) {
    for (const char* n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (mesmoTexto(b, n)) return true;
    if (b.size() >= 4 && (mesmoTexto(b.substr(0, 3), "COM") || mesmoTexto(b.substr(0, 3), "LPT"))) {
        const std::string_view resto = b.substr(3);
        if (resto.size() == 1 && resto[0] >= '1' && resto[0] <= '9') return true;
        if (resto == "\xC2\xB9" || resto == "\xC2\xB2" || resto == "\xC2\xB3") return true;
    }
    return false;
}

// A file being received and what is still expected of it. The lock is the channel's upload lock:
// every message and both clean-ups (channel closed, session ended) take it.
struct Envio {
    std::mutex mu;
    std::unique_ptr<plataforma::ArquivoNovo> arquivo;  // guarded by mu; null when idle
    std::string caminho;                               // guarded by mu
    std::string nome;                                  // guarded by mu
    int64_t falta = 0;                                 // guarded by mu
    bool encerrado = false;                            // guarded by mu: channel closed or session over

    // Closes and deletes a partly received file. The caller holds mu.
    void descartar() {
        if (!arquivo) return;
        arquivo->fechar();
        std::error_code ec;
        std::filesystem::remove(voq::caminho(caminho), ec);
        arquivo.reset();
    }
};

}  // namespace

std::string limparNome(std::string_view desejado, bool (*comExtensao)(const std::string&)) {
    // 1. Characters the file system or the shell would read as something else.
    std::string s(desejado);
    for (char& c : s)
        if (reservado(c)) c = '_';

    // 2. White space at both ends, then dots and blanks at the end (Windows drops those itself,
    //    which would make "a." and "a" the same file).
    std::string_view v(s);
    while (size_t k = espaco(v, true))
        v.remove_prefix(k);
    while (size_t k = espaco(v, false))
        v.remove_suffix(k);
    while (!v.empty() && (v.back() == '.' || v.back() == ' '))
        v.remove_suffix(1);

    // 3. Empty, too long, or a device.
    if (v.empty() || v.size() > kMaxNome) return "";
    std::string_view base = v.substr(0, v.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    if (nomeDeDispositivo(base)) {
        if (base.size() == v.size()) return "";
        if (comExtensao && comExtensao(std::string(v))) return "";
    }
    return std::string(v);
}

Resultado<Recebido> criarRecebido(const std::string& desejado, const Ambiente& amb) {
    const std::string nome = limparNome(desejado);
    if (nome.empty()) return Erro(textos::kNomeInvalido);

    // 4. The upload folder.
    if (plataforma::criarPastas(amb.recebidos)) return Erro(textos::kNaoCrieiPasta);

    // 5. Base and extension at the last dot.
    const size_t ponto = nome.rfind('.');
    const std::string base = ponto == std::string::npos ? nome : nome.substr(0, ponto);
    const std::string ext = ponto == std::string::npos ? "" : nome.substr(ponto);

    // 6. The name itself, then numbered ones; only "exists" moves on to the next number.
    for (int i = 0; i <= kMaxNumero; ++i) {
        Recebido r;
        r.nome = i == 0 ? nome : base + " (" + std::to_string(i) + ")" + ext;
        r.caminho = juntarCaminho(amb.recebidos, r.nome, amb.estilo);
        r.arquivo = std::make_unique<plataforma::ArquivoNovo>();
        switch (plataforma::ArquivoNovo::criar(r.caminho, *r.arquivo)) {
            case plataforma::ArquivoNovo::Criacao::criado:
                return r;
            case plataforma::ArquivoNovo::Criacao::existe:
                continue;
            case plataforma::ArquivoNovo::Criacao::falhou:
                return Erro(textos::kNaoGravei);
        }
    }
    return Erro(textos::kNaoGravei);
}

void receber(const Ctx& ctx, const std::shared_ptr<Canal>& canal, const std::shared_ptr<estado::Estado>& est,
             const std::string& aparelho, const Ambiente& amb) {
    auto envio = std::make_shared<Envio>();

    // 6. The end of the session and the channel's close both throw away a file still open.
    auto encerrar = [envio] {
        std::lock_guard l(envio->mu);
        envio->encerrado = true;
        envio->descartar();
    };
    const uint64_t aviso = ctx->aoTerminar(encerrar);
    canal->aoFechar([encerrar, ctx, aviso] {
        encerrar();
        ctx->removerAviso(aviso);
    });

    // The handler belongs to the channel, so the raw pointer is valid whenever it runs; holding
    // the channel itself from its own handler would keep it alive for ever.
    Canal* c = canal.get();
    canal->aoMensagem([envio, c, est, aparelho, amb](std::string_view dados, bool binario) {
        std::lock_guard l(envio->mu);
        if (envio->encerrado) return;

        // 5. The whole file has arrived.
        auto terminar = [&] {
            const bool ok = envio->arquivo->fechar();
            envio->arquivo.reset();
            if (!ok) {
                // The system refused the last bytes when closing: not a stored file.
                std::error_code ec;
                std::filesystem::remove(caminho(envio->caminho), ec);
                dizerNo(*c, objeto({{"erro", textos::kNaoGravei}}));
                return;
            }
            if (est) est->registrar(std::string(textos::kEnviou) + envio->nome, aparelho);
            dizerNo(*c, objeto({{"salvo", envio->caminho}}));
        };

        if (!binario) {
            // 1-2. A header, only while idle.
            if (envio->arquivo) return;
            auto j = analisarJson(dados);
            if (!j || !j->is_object()) return;
            std::string nome;
            int64_t bytes = 0;
            if (lerTexto(*j, "nome", nome) || lerInteiro(*j, "bytes", bytes) || bytes < 0) return;
            auto r = criarRecebido(nome, amb);
            if (!r) return dizerNo(*c, objeto({{"erro", r.erro().texto()}}));
            envio->arquivo = std::move(r->arquivo);
            envio->caminho = std::move(r->caminho);
            envio->nome = std::move(r->nome);
            envio->falta = bytes;
            if (bytes == 0) return terminar();
            return dizerNo(*c, objeto({{"pode", true}}));
        }

        // 3-4. Contents, only while a file is open. More than announced is refused before it is
        // written.
        if (!envio->arquivo) return;
        const auto n = static_cast<int64_t>(dados.size());
        const bool cabe = n <= envio->falta;
        if (cabe) envio->falta -= n;
        if (!cabe || !envio->arquivo->escrever(
                         std::span(reinterpret_cast<const uint8_t*>(dados.data()), dados.size()))) {
            envio->descartar();
            return dizerNo(*c, objeto({{"erro", textos::kNaoGravei}}));
        }
        if (envio->falta == 0) terminar();
    });
}

}  // namespace voq::arquivos
