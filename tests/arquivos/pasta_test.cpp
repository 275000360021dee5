// Folder listings and the "pasta" channel's answers.

#include <sys/stat.h>

#include "apoio.h"
#include "comum/base64.h"

namespace voq::teste {
namespace {

using namespace std::chrono_literals;

void fixarHora(const fs::path& p, fs::file_time_type base, std::chrono::seconds desvio) {
    fs::last_write_time(p, base + desvio);
}

// Decodes the answer pieces of one request back into the listing.
Json juntarPedacos(const std::vector<std::string>& msgs, int64_t n) {
    std::string tudo;
    for (size_t i = 0; i < msgs.size(); ++i) {
        Json j = json(msgs[i]);
        EXPECT_EQ(j["n"], n);
        EXPECT_EQ(j["fim"], i + 1 == msgs.size());
        auto b = deBase64(j["b"].get<std::string>());
        EXPECT_TRUE(b.has_value());
        tudo += b.value_or("");
    }
    return json(tudo);
}

class Pasta : public ComPasta {};

// Built with append: GCC 12 at -O3 warns wrongly about "literal" + std::string (-Wrestrict).
std::string nomeF(int i) {
    return std::string("f").append(std::to_string(i));
}

TEST_F(Pasta, OrdemOcultosEVizinhos) {
    const fs::path d = casa / "Downloads";
    const auto base = fs::file_time_type::clock::now() - 1h;
    fs::create_directory(d / "velha");
    fs::create_directory(d / "nova");
    gravar(d / "antigo.txt", "123");
    gravar(d / "recente.bin", "12345");
    gravar(d / "meio.txt", "");
    fs::create_directory(d / ".git");
    gravar(d / "$Recycle.Bin", "x");
    gravar(d / ".oculto", "x");
    fs::create_symlink(d / "nada", d / "quebrado");  // no details: left out
    fixarHora(d / "velha", base, 0s);
    fixarHora(d / "nova", base, 10s);
    fixarHora(d / "antigo.txt", base, 1s);
    fixarHora(d / "recente.bin", base, 30s);
    fixarHora(d / "meio.txt", base, 5s);

    auto l = arquivos::listarPasta("", amb);  // "" is the Downloads folder
    ASSERT_TRUE(l.ok()) << l.erro().texto();
    std::vector<std::string> ordem;
    for (auto& i : l->itens)
        ordem.push_back(i.Nome);
    EXPECT_EQ(ordem, (std::vector<std::string>{"nova", "velha", "recente.bin", "meio.txt", "antigo.txt"}));
    EXPECT_TRUE(l->itens[0].Pasta);
    EXPECT_FALSE(l->itens[2].Pasta);
    EXPECT_EQ(l->itens[2].Bytes, 5);
    EXPECT_EQ(l->pasta, d.string());
    EXPECT_EQ(l->acima, casa.string());
    EXPECT_EQ(l->casa, casa.string());

    Json j = arquivos::listagemParaJson(*l);
    std::vector<std::string> chaves;
    for (auto& [k, v] : j.items())
        chaves.push_back(k);
    EXPECT_EQ(chaves, (std::vector<std::string>{"pasta", "acima", "itens", "discos", "casa"}));
    EXPECT_EQ(j["discos"], Json::array({"/"}));
    const Json& it = j["itens"][2];
    EXPECT_EQ(compacto(it).substr(0, 45), R"({"Nome":"recente.bin","Pasta":false,"Bytes":5)");
    EXPECT_EQ(it["Quando"], rfc3339Nano(l->itens[2].Quando));
}

TEST_F(Pasta, VaziaRaizEErros) {
    fs::create_directory(raiz / "vazia");
    auto l = arquivos::listarPasta((raiz / "vazia" / "." / "..//vazia").string(), amb);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->pasta, (raiz / "vazia").string());
    EXPECT_EQ(compacto(arquivos::listagemParaJson(*l)["itens"]), "[]");

    auto r = arquivos::listarPasta("/", amb);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->acima, "");

    struct Caso {
        std::string p;
        const char* erro;
    };
    gravar(raiz / "arquivo", "x");
    const Caso casos[] = {
        {"relativa/pasta", "caminho inválido"},
        {(raiz / "arquivo").string(), "não consegui abrir a pasta"},  // a file is not a folder
        {(casa / "Downloads" / ".." / ".." / "nao-existe").string(), "não consegui abrir a pasta"},
        {caminhoLongo(), "não consegui abrir a pasta"},  // 1 MiB path
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.p.substr(0, 80));
        auto e = arquivos::listarPasta(c.p, amb);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.erro().texto(), c.erro);
    }

    // The Windows rules refuse before the folder is ever touched.
    arquivos::Ambiente w = amb;
    w.estilo = plataforma::EstiloCaminho::windows;
    for (const char* p : {"C:", "\\\\servidor\\c$", "C:\\a.txt:fluxo", "C:relativo"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(listarPasta(p, w).erro().texto(), "caminho inválido");
    }
}

TEST_F(Pasta, MilPrimeirasDepoisDeOrdenar) {
    const fs::path d = raiz / "muitas";
    fs::create_directory(d);
    const auto base = fs::file_time_type::clock::now() - 24h;
    for (int i = 0; i < 1500; ++i) {
        const fs::path p = d / nomeF(i);
        if (i % 100 == 7)
            fs::create_directory(p);
        else
            gravar(p, "");
        fixarHora(p, base, std::chrono::seconds(i));
    }
    auto l = arquivos::listarPasta(d.string(), amb);
    ASSERT_TRUE(l.ok());
    ASSERT_EQ(l->itens.size(), 1000u);
    // The 15 folders first, then the newest files: f1499 down to f515, skipping folders.
    EXPECT_EQ(l->itens[0].Nome, "f1407");
    EXPECT_EQ(l->itens[14].Nome, "f7");
    EXPECT_EQ(l->itens[15].Nome, "f1499");
    int arquivos = 0, ultimo = -1;
    for (int i = 1499; arquivos < 985; --i)
        if (i % 100 != 7) ++arquivos, ultimo = i;
    EXPECT_EQ(l->itens[999].Nome, nomeF(ultimo));
}

TEST(Pedacos, FormaEExatos49152) {
    const std::string exato(49152, 'x');
    auto um = arquivos::pedacosDaListagem(7, exato);
    ASSERT_EQ(um.size(), 1u);
    EXPECT_EQ(um[0], "{\"n\":7,\"fim\":true,\"b\":\"" + base64(exato) + "\"}");

    auto dois = arquivos::pedacosDaListagem(-3, exato + "y");
    ASSERT_EQ(dois.size(), 2u);
    EXPECT_EQ(dois[0], "{\"n\":-3,\"fim\":false,\"b\":\"" + base64(exato) + "\"}");
    EXPECT_EQ(dois[1], "{\"n\":-3,\"fim\":true,\"b\":\"eQ==\"}");
}

TEST_F(Pasta, RespostasNoCanal) {
    const fs::path d = casa / "Downloads";
    // Long names so that the listing needs several pieces.
    for (int i = 0; i < 600; ++i)
        gravar(d / (std::string(150, 'n') + std::to_string(i)), "");
    CanalFalso c("pasta");

    arquivos::responderPasta(c, R"({"N":41,"P":""})", amb);  // keys in any letter case
    auto msgs = c.textos();
    ASSERT_GE(msgs.size(), 2u);
    Json l = juntarPedacos(msgs, 41);
    EXPECT_EQ(l["pasta"], d.string());
    EXPECT_EQ(l["itens"].size(), 600u);

    struct {
        const char* pedido;
        const char* resposta;  // "" for silence
    } casos[] = {
        {"isto não é JSON", ""},
        {"[1,2]", ""},
        {R"({"n":"um","p":"/"})", ""},
        {R"({"n":1,"p":5})", ""},
        {R"({"n":2,"p":"C:"})", R"({"n":2,"erro":"caminho inválido"})"},
        {R"({"n":3,"p":"../.."})", R"({"n":3,"erro":"caminho inválido"})"},
        {R"({"n":4,"p":"\\\\servidor\\c$"})", R"({"n":4,"erro":"caminho inválido"})"},
        {R"({"n":5,"p":"/nao/existe"})", R"({"n":5,"erro":"não consegui abrir a pasta"})"},
    };
    for (auto& caso : casos) {
        SCOPED_TRACE(caso.pedido);
        CanalFalso k("pasta");
        arquivos::responderPasta(k, caso.pedido, amb);
        auto t = k.textos();
        if (*caso.resposta == 0) {
            EXPECT_TRUE(t.empty());
        } else {
            ASSERT_EQ(t.size(), 1u);
            EXPECT_EQ(json(t[0]), json(caso.resposta));
        }
    }

    // A 1 MiB path gets an answer, not a crash.
    CanalFalso k("pasta");
    arquivos::responderPasta(k, compacto(objeto({{"n", 9}, {"p", caminhoLongo()}})), amb);
    ASSERT_EQ(k.textos().size(), 1u);
    EXPECT_EQ(json(k.textos()[0])["erro"], "não consegui abrir a pasta");

    // ".." is resolved before the folder is read.
    CanalFalso p("pasta");
    arquivos::responderPasta(p, compacto(objeto({{"n", 6}, {"p", (d / ".." / "Downloads" / "..").string()}})),
                             amb);
    EXPECT_EQ(juntarPedacos(p.textos(), 6)["pasta"], casa.string());
}

}  // namespace
}  // namespace voq::teste
