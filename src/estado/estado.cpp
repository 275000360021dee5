#include "estado/estado.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "comum/tempo.h"
#include "plataforma/duravel.h"

namespace voq::estado {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListaVazia = "lista de aparelhos vazia";
constexpr const char* kIlegivel = "pc.json ilegível: ";

// Paths arrive as UTF-8 text; on Windows a narrow path would be read in the ANSI code page.
fs::path caminho(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string textoDe(const fs::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

Erro erroDeArquivo(const char* acao, const fs::path& p, int codigo) {
    return Erro(std::string(acao) + " " + textoDe(p) + ": " + std::generic_category().message(codigo));
}

// Files holding the credential or the history are readable by their owner only, where the file
// system keeps permission bits. Applied before any content is written.
void soDoDono(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

Erro naoObjeto() {
    return Erro("json: o texto não é um objeto");
}

Erro aparelhoDeJson(const Json& j, Aparelho& a) {
    if (!j.is_object()) return Erro("json: um aparelho não é um objeto");
    if (Erro e = lerTexto(j, "id", a.ID)) return e;
    if (Erro e = lerTexto(j, "nome", a.Nome)) return e;
    if (Erro e = lerTexto(j, "cred", a.Cred)) return e;
    if (Erro e = lerTexto(j, "pub", a.Pub)) return e;
    if (Erro e = lerInteiro(j, "alg", a.Alg)) return e;
    return {};
}

Resultado<std::string> lerArquivo(const fs::path& p, bool& ausente) {
    ausente = false;
    errno = 0;
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        int codigo = errno;
        std::error_code ec;
        if (codigo == ENOENT || (!fs::exists(fs::symlink_status(p, ec)) && !ec)) {
            ausente = true;
            return std::string();
        }
        return erroDeArquivo("open", p, codigo ? codigo : EIO);
    }
    // A read error (a directory in the file's place, an I/O fault) shows as badbit.
    std::string conteudo;
    char bloco[16384];
    errno = 0;
    while (in.read(bloco, sizeof bloco) || in.gcount() > 0)
        conteudo.append(bloco, static_cast<size_t>(in.gcount()));
    if (in.bad()) return erroDeArquivo("read", p, errno ? errno : EIO);
    return conteudo;
}

}  // namespace

Json aparelhoParaJson(const Aparelho& a) {
    Json j = Json::object();
    j["id"] = a.ID;
    j["nome"] = a.Nome;
    j["cred"] = a.Cred;
    j["pub"] = a.Pub;
    j["alg"] = a.Alg;
    return j;
}

Json listaParaJson(const Lista& l) {
    Json j = Json::object();
    j["v"] = l.V;
    j["conta"] = l.Conta;
    if (l.Ap.empty()) {
        j["ap"] = nullptr;  // an absent list is written as null
    } else {
        Json ap = Json::array();
        for (const auto& a : l.Ap)
            ap.push_back(aparelhoParaJson(a));
        j["ap"] = std::move(ap);
    }
    return j;
}

Resultado<Lista> lerLista(std::string_view texto) {
    auto j = analisarJson(texto);
    if (!j) return j.erro();
    Lista l;
    if (!j->is_null()) {
        if (!j->is_object()) return naoObjeto();
        if (Erro e = lerInteiro(*j, "v", l.V)) return e;
        if (Erro e = lerTexto(*j, "conta", l.Conta)) return e;
        if (const Json* ap = membro(*j, "ap"); ap && !ap->is_null()) {
            if (!ap->is_array()) return Erro("json: o campo \"ap\" não é uma lista");
            l.Ap.reserve(ap->size());
            for (const auto& item : *ap) {
                Aparelho a;
                if (Erro e = aparelhoDeJson(item, a)) return e;
                l.Ap.push_back(std::move(a));
            }
        }
    }
    if (l.V <= 0 || l.Conta.empty() || l.Ap.empty()) return Erro(kListaVazia);
    return l;
}

Json dadosParaJson(const dados& d) {
    Json j = Json::object();
    j["id"] = d.ID;
    j["token"] = d.Token;
    j["lista"] = d.Lista;
    return j;
}

Resultado<dados> dadosDeJson(std::string_view texto) {
    auto j = analisarJson(texto);
    if (!j) return j.erro();
    dados d;
    if (j->is_null()) return d;
    if (!j->is_object()) return naoObjeto();
    if (Erro e = lerTexto(*j, "id", d.ID)) return e;
    if (Erro e = lerTexto(*j, "token", d.Token)) return e;
    if (Erro e = lerTexto(*j, "lista", d.Lista)) return e;
    return d;
}

Erro Estado::salvar() {
    const fs::path pasta = caminho(dir);
    const std::string novo = textoDe(pasta / kArquivoDadosNovo);
    // The new content is on the disk before the rename makes it "pc.json", and the rename replaces
    // the old file in one step: a reader, or a restart after a power loss, sees the old file or the
    // new one, whole. A failed write removes the temporary file (a full disk leaves nothing).
    if (Erro e = plataforma::gravarDuravel(novo, compacto(dadosParaJson(d)))) return e;
    return plataforma::trocarDuravel(novo, textoDe(pasta / kArquivoDados));
}

Erro Estado::guardar(const std::string& texto, const std::shared_ptr<const Lista>* base) {
    std::shared_ptr<const Lista> nova;
    if (!texto.empty()) {
        auto l = lerLista(texto);
        if (!l) return l.erro();
        nova = std::make_shared<const Lista>(std::move(l).valor());
    }
    std::lock_guard trava(mu);
    if (base && lista != *base) return Erro("lista fora de ordem");
    std::string anterior = std::move(d.Lista);
    d.Lista = texto;
    if (Erro e = salvar()) {
        d.Lista = std::move(anterior);
        return e;
    }
    lista = std::move(nova);
    return {};
}

Erro Estado::guardarLista(const std::string& texto) {
    return guardar(texto, nullptr);
}

Erro Estado::guardarListaSobre(const std::string& texto, const std::shared_ptr<const Lista>& base) {
    return guardar(texto, &base);
}

std::shared_ptr<const Lista> Estado::listaAtual() {
    std::lock_guard trava(mu);
    return lista;
}

void Estado::registrar(const std::string& tipo, const std::string& aparelho) {
    Json ev = Json::object();
    ev["quando"] = rfc3339Nano(agora());
    ev["tipo"] = tipo;
    ev["aparelho"] = aparelho;
    const std::string linha = compacto(ev) + "\n";

    std::lock_guard trava(mu);
    const fs::path p = caminho(dir) / kArquivoHistorico;
    std::error_code ec;
    const bool existia = fs::exists(p, ec);
    std::ofstream out(p, std::ios::binary | std::ios::app);
    if (!out) return;
    if (!existia) soDoDono(p);
    // One write of the whole line: the stream flushes its buffer (or a long line directly) in a
    // single call when it is closed, so a line is never split. The result is not looked at.
    out.write(linha.data(), static_cast<std::streamsize>(linha.size()));
    out.close();
}

Resultado<std::shared_ptr<Estado>> abrirEstado(const std::string& dir) {
    const fs::path pasta = caminho(dir);

    // 1. The folder and its missing parents, each created with owner-only bits.
    std::vector<fs::path> criar;
    std::error_code ec;
    for (fs::path p = pasta; !p.empty(); p = p.parent_path()) {
        if (fs::exists(fs::symlink_status(p, ec))) break;
        criar.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(pasta, ec);
    if (ec) return Erro("mkdir " + textoDe(pasta) + ": " + ec.message());
    for (const auto& p : criar) {
        std::error_code ignorado;
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ignorado);
    }

    auto estado = std::make_shared<Estado>(dir);

    // 2-3. A missing file is a PC never registered; any other read error is returned.
    bool ausente = false;
    auto conteudo = lerArquivo(pasta / kArquivoDados, ausente);
    if (!conteudo) return conteudo.erro();
    if (ausente) return estado;

    // 4. The record.
    auto d = dadosDeJson(*conteudo);
    if (!d) return d.erro().comPrefixo(kIlegivel);
    estado->d = std::move(d).valor();

    // 5. The stored list must still pass the checks; otherwise the agent does not start.
    if (!estado->d.Lista.empty()) {
        auto l = lerLista(estado->d.Lista);
        if (!l) return l.erro();
        estado->lista = std::make_shared<const Lista>(std::move(l).valor());
    }
    return estado;
}

}  // namespace voq::estado
