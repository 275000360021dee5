// Folder listings and the "pasta" channel.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "arquivos/arquivos.h"
#include "arquivos/textos.h"
#include "comum/base64.h"
#include "comum/caminho.h"

namespace voq::arquivos {

namespace fs = std::filesystem;

Ambiente ambienteDoSistema() {
    Ambiente a;
    a.estilo = plataforma::estiloCaminho();
    a.casa = plataforma::pastaUsuario();
    a.inicial = plataforma::pastaDownloads(a.casa);
    a.recebidos = juntarCaminho(a.inicial, "VOQ Pelumo", a.estilo);
    if (a.estilo == EstiloCaminho::windows)
        a.discos = discosDaMascara(plataforma::mascaraDeDiscos());
    else
        a.discos = {"/"};
    return a;
}

std::string pastaUsuario() {
    return plataforma::pastaUsuario();
}

void dizerNo(Canal& canal, const Json& valor) {
    (void)canal.mandarTexto(compacto(valor));
}

Resultado<Listagem> listarPasta(const std::string& pedido, const Ambiente& amb) {
    // 1. Clean and check.
    const std::string limpo = limparCaminho(pedido.empty() ? amb.inicial : pedido, amb.estilo);
    if (!localValido(limpo, amb.estilo)) return Erro(textos::kCaminhoInvalido);

    // 2. Read the folder.
    std::error_code ec;
    fs::directory_iterator it(caminho(limpo), fs::directory_options::none, ec);
    if (ec) return Erro(textos::kNaoAbriPasta);

    // 3. Entries whose details can be read, hidden ones left out. Links are followed, so a link to
    //    a folder can be opened like the folder; a dangling one has no details and is skipped.
    Listagem l;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Erro(textos::kNaoAbriPasta);
        item i;
        i.Nome = utf8(it->path().filename());
        if (i.Nome.empty() || i.Nome[0] == '.' || i.Nome[0] == '$') continue;
        std::error_code e;
        const fs::file_status st = fs::status(it->path(), e);
        if (e) continue;
        const fs::file_time_type t = fs::last_write_time(it->path(), e);
        if (e) continue;
        i.Pasta = fs::is_directory(st);
        if (fs::is_regular_file(st)) {
            const uintmax_t tam = fs::file_size(it->path(), e);
            if (e) continue;
            i.Bytes = static_cast<int64_t>(tam);
        }
        i.Quando = std::chrono::time_point_cast<Instante::duration>(fs::file_time_type::clock::to_sys(t));
        l.itens.push_back(std::move(i));
    }

    // 4. Folders first, then newer first; the name only makes equal times come out the same way
    //    every time.
    auto antes = [](const item& a, const item& b) {
        if (a.Pasta != b.Pasta) return a.Pasta;
        if (a.Quando != b.Quando) return a.Quando > b.Quando;
        return a.Nome < b.Nome;
    };
    if (l.itens.size() > kMaxItens) {
        std::partial_sort(l.itens.begin(), l.itens.begin() + kMaxItens, l.itens.end(), antes);
        l.itens.resize(kMaxItens);
    } else {
        std::sort(l.itens.begin(), l.itens.end(), antes);
    }

    // 5-7.
    l.pasta = limpo;
    l.acima = pastaAcima(limpo, amb.estilo);
    l.discos = amb.discos;
    l.casa = amb.casa;
    return l;
}

Json listagemParaJson(const Listagem& l) {
    Json itens = Json::array();
    for (const item& i : l.itens) {
        Json j = Json::object();
        j["Nome"] = i.Nome;
        j["Pasta"] = i.Pasta;
        j["Bytes"] = i.Bytes;
        j["Quando"] = rfc3339Nano(i.Quando);
        itens.push_back(std::move(j));
    }
    Json j = Json::object();
    j["pasta"] = l.pasta;
    j["acima"] = l.acima;
    j["itens"] = std::move(itens);
    j["discos"] = l.discos;
    j["casa"] = l.casa;
    return j;
}

std::vector<std::string> pedacosDaListagem(int64_t n, std::string_view json) {
    std::vector<std::string> r;
    const std::string num = std::to_string(n);
    size_t i = 0;
    do {
        const std::string_view pedaco = json.substr(i, kPedaco);
        i += pedaco.size();
        const bool fim = i >= json.size();
        r.push_back("{\"n\":" + num + ",\"fim\":" + (fim ? "true" : "false") + ",\"b\":\"" + base64(pedaco) +
                    "\"}");
    } while (i < json.size());
    return r;
}

void responderPasta(Canal& canal, std::string_view dados, const Ambiente& amb) {
    auto j = analisarJson(dados);
    if (!j || !j->is_object()) return;
    int64_t n = 0;
    std::string p;
    if (lerInteiro(*j, "n", n) || lerTexto(*j, "p", p)) return;

    auto l = listarPasta(p, amb);
    if (!l) {
        dizerNo(canal, objeto({{"n", n}, {"erro", l.erro().texto()}}));
        return;
    }
    for (const std::string& m : pedacosDaListagem(n, compacto(listagemParaJson(*l))))
        if (canal.mandarTexto(m)) return;  // the channel is gone: the rest would fail too
}

}  // namespace voq::arquivos
