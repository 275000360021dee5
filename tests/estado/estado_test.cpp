// The state store: reading "pc.json" in every shape, saving, replacing the list, the history.

#include <set>
#include <thread>

#include "apoio.h"
#include "comum/tempo.h"
#include "estado/estado.h"

namespace voq::teste {
namespace {

// The members stand in the order listaParaJson writes them, with no blanks, because
// LerLista.JsonNaOrdemDaTabela compares the serialised list with this text byte for byte.
const std::string kListaValida =
    R"({"v":3,"conta":"c1","ap":[{"id":"d1","nome":"Telefone da Ana","cred":"cr1","pub":"pk1","alg":-7}]})";

// The list is a JSON text held inside a JSON string, so it goes through Json to get its quotes
// escaped. Tests also compare this result with the bytes of a saved file, which holds while dump
// gives id, token, lista in that order.
std::string comLista(const std::string& lista, const std::string& id = "243089204",
                     const std::string& token = "tk") {
    Json j = Json::object();
    j["id"] = id;
    j["token"] = token;
    j["lista"] = lista;
    return j.dump();
}

// Opening a data folder whose "pc.json" holds the given bytes.
TEST(AbrirEstado, ConteudoDoArquivo) {
    struct Caso {
        const char* nome;
        std::string conteudo;
        std::string erro;  // empty: opens; a text ending in ": " is a prefix
        // A case that opens and leaves these out expects an empty ID and token; a failing case
        // does not look at them.
        std::string id = "", token = "";
        int64_t v = 0;  // 0: no list
    };
    // Names match in either letter case, unknown members are skipped and null counts as absent,
    // but a wrong type is an error. Faults in the file itself carry the "pc.json ilegível: "
    // prefix, while faults in the list text inside it come back with the list reader's own
    // message. The 300000 nested brackets must end as an error too, not exhaust the stack.
    const std::vector<Caso> casos = {
        {"na ordem", R"({"id":"1","token":"t","lista":""})", "", "1", "t"},
        {"outra ordem", R"({"lista":"","token":"t","id":"1"})", "", "1", "t"},
        {"maiúsculas", R"({"ID":"1","Token":"t","LISTA":""})", "", "1", "t"},
        {"membros a mais", R"({"id":"1","novo":[1,{"x":null}],"token":"t","z":2.5})", "", "1", "t"},
        {"sem lista", R"({"id":"1","token":"t"})", "", "1", "t"},
        {"objeto vazio", "{}", ""},
        {"nulos", R"({"id":null,"token":null,"lista":null})", ""},
        {"com lista", comLista(kListaValida), "", "243089204", "tk", 3},
        {"texto enorme num membro a mais", R"({"id":"1","x":")" + std::string(8 << 20, 'a') + R"("})", "",
         "1"},
        {"não é JSON", "pc", "pc.json ilegível: "},
        {"vazio", "", "pc.json ilegível: "},
        {"truncado", R"({"id":"1","tok)", "pc.json ilegível: "},
        {"lixo depois", R"({"id":"1"} x)", "pc.json ilegível: "},
        {"não UTF-8", "{\"id\":\"\xff\xfe\"}", "pc.json ilegível: "},
        {"aninhado fundo", std::string(300000, '[') + std::string(300000, ']'), "pc.json ilegível: "},
        {"lista de JSON", "[1]", "pc.json ilegível: json: o texto não é um objeto"},
        {"id numérico", R"({"id":243089204})", "pc.json ilegível: json: o campo \"id\" não é texto"},
        {"lista como objeto", R"({"lista":{"v":1}})",
         "pc.json ilegível: json: o campo \"lista\" não é texto"},
        {"lista com v 0", comLista(R"({"v":0,"conta":"c","ap":[{"id":"d"}]})"), "lista de aparelhos vazia"},
        {"lista sem conta", comLista(R"({"v":1,"conta":"","ap":[{"id":"d"}]})"), "lista de aparelhos vazia"},
        {"lista sem aparelhos", comLista(R"({"v":1,"conta":"c","ap":[]})"), "lista de aparelhos vazia"},
        {"lista não JSON", comLista("{v:1}"), "[json.exception.parse_error."},
    };
    // The folder is created inside the loop, so no case sees a file left by the one before.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        PastaTemp pasta;
        gravar(pasta / "pc.json", c.conteudo);
        auto e = estado::abrirEstado(pasta.str());
        if (!c.erro.empty()) {
            ASSERT_FALSE(e);
            // Cutting the message to the expected length makes this a prefix test, so the parser's
            // own words after "pc.json ilegível: " are free to vary.
            EXPECT_EQ(e.erro().texto().substr(0, c.erro.size()), c.erro) << e.erro().texto();
            continue;
        }
        ASSERT_TRUE(e) << e.erro().texto();
        EXPECT_EQ((*e)->dir, pasta.str());
        EXPECT_EQ((*e)->d.ID, c.id);
        EXPECT_EQ((*e)->d.Token, c.token);
        auto l = (*e)->listaAtual();
        // Zero can stand for "no list" because a list with v 0 is itself refused, as the case
        // "lista com v 0" shows.
        if (c.v == 0) {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ((*e)->d.Lista, "");
        } else {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->V, c.v);
        }
    }
}

// A folder named "pc.json" exists but cannot be read as a file. Opening must fail rather than
// start an empty record, and the message must not blame the content.
TEST(AbrirEstado, ErroDeLeituraVoltaComoE) {
    PastaTemp pasta;
    fs::create_directory(pasta / "pc.json");
    auto e = estado::abrirEstado(pasta.str());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.erro().texto().find("pc.json ilegível"), std::string::npos) << e.erro().texto();
}

TEST(AbrirEstado, PastaVaziaAbreSemCadastroEOPrimeiroSalvarCriaOArquivo) {
    PastaTemp raiz;
    // None of the three levels exists yet; opening creates them all, and the intermediate "a" must
    // be as private as the last one.
    const std::string pasta = raiz / "a/b/dados";
    // A plain file, used at the end: neither it nor a path below it can become the data folder.
    gravar(raiz / "x", "");
    auto e = estado::abrirEstado(pasta);
    ASSERT_TRUE(e) << e.erro().texto();
    estado::Estado& est = **e;
    EXPECT_EQ(est.d.ID, "");
    EXPECT_EQ(est.listaAtual(), nullptr);
    EXPECT_FALSE(fs::exists(pasta + "/pc.json"));
    EXPECT_EQ(modo(pasta), 0700u);
    EXPECT_EQ(modo(raiz / "a"), 0700u);

    {
        // salvar is called with mu already held, so the change to d and the file written from it
        // form one step.
        std::lock_guard l(est.mu);
        est.d.ID = "243089204";
        est.d.Token = "tok\"en";
        // An Erro is true when it carries a failure, so ASSERT_FALSE means the save worked. For
        // the result of abrirEstado it is the reverse: true means it opened.
        ASSERT_FALSE(est.salvar());
    }
    EXPECT_EQ(lerTudo(pasta + "/pc.json"), R"({"id":"243089204","token":"tok\"en","lista":""})");
    EXPECT_EQ(modo(pasta + "/pc.json"), 0600u);
    // The save writes to this name and then renames it, so a finished save leaves none behind.
    EXPECT_FALSE(fs::exists(pasta + "/pc.json.novo"));

    auto reaberto = estado::abrirEstado(pasta);
    ASSERT_TRUE(reaberto);
    EXPECT_EQ((*reaberto)->d.Token, "tok\"en");

    // A file where the folder should be.
    EXPECT_FALSE(estado::abrirEstado(raiz / "x"));
    EXPECT_FALSE(estado::abrirEstado(raiz / "x/y"));
}

// An interrupted save can leave a half-written temporary file. Opening must read "pc.json" alone,
// and the next save must replace the leftover.
TEST(AbrirEstado, TemporarioVelhoEIgnoradoESobrescrito) {
    PastaTemp pasta;
    gravar(pasta / "pc.json", R"({"id":"1","token":"t","lista":""})");
    gravar(pasta / "pc.json.novo", R"({"id":"meio escr)");
    auto e = estado::abrirEstado(pasta.str());
    ASSERT_TRUE(e) << e.erro().texto();
    EXPECT_EQ((*e)->d.ID, "1");
    // Saving a list rewrites the whole record, so the id and token read from the disk have to come
    // back unchanged beside it.
    ASSERT_FALSE((*e)->guardarLista(kListaValida));
    EXPECT_EQ(lerTudo(pasta / "pc.json"), comLista(kListaValida, "1", "t"));
    EXPECT_FALSE(fs::exists(pasta / "pc.json.novo"));
}

// Each test starts from a state opened with list version 3 already published, so listaAtual is not
// null at the start.
class GuardarLista : public ::testing::Test {
  protected:
    void SetUp() override {
        gravar(pasta / "pc.json", comLista(kListaValida));
        auto e = estado::abrirEstado(pasta.str());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use the
        // pointer without checking it.
        ASSERT_TRUE(e) << e.erro().texto();
        estado = *e;
    }
    PastaTemp pasta;
    // The member has the same name as the namespace. Before "::" the language looks up only
    // namespaces, types and templates that are types, so estado::Estado still means the namespace
    // here.
    std::shared_ptr<estado::Estado> estado;
};

// Empty text is the way to withdraw all devices. guardarLista accepts it although lerLista rejects
// it as a parse error; id and token stay in the file.
TEST_F(GuardarLista, VaziaRetiraTodos) {
    const auto antiga = estado->listaAtual();
    ASSERT_FALSE(estado->guardarLista(""));
    EXPECT_EQ(estado->listaAtual(), nullptr);
    EXPECT_EQ(lerTudo(pasta / "pc.json"), R"({"id":"243089204","token":"tk","lista":""})");
    // A list obtained before stays whole for whoever still holds it.
    EXPECT_EQ(antiga->V, 3);
    EXPECT_EQ(antiga->Ap.at(0).Nome, "Telefone da Ana");
}

TEST_F(GuardarLista, TextoInvalidoNaoMudaNada) {
    const auto antes = estado->listaAtual();
    const std::string arquivo = lerTudo(pasta / "pc.json");
    // The three texts fail at different stages: the parser, the check for an empty list (v is 0),
    // and the type of a device.
    for (const std::string t : {"{", R"({"v":0,"conta":"c","ap":[{}]})", R"({"v":1,"conta":"c","ap":[1]})"}) {
        EXPECT_TRUE(estado->guardarLista(t)) << t;
        // Pointers are compared, so publishing even an equal copy would fail here.
        EXPECT_EQ(estado->listaAtual(), antes);
        EXPECT_EQ(lerTudo(pasta / "pc.json"), arquivo);
    }
}

TEST_F(GuardarLista, FalhaAoGravarDeixaAMemoriaComoEstava) {
    // The text is a valid list, so a refusal can come only from the write.
    const std::string nova = R"({"v":4,"conta":"c1","ap":[{"id":"d2"}]})";
    const auto antes = estado->listaAtual();
    const std::string arquivo = lerTudo(pasta / "pc.json");
    // Checks the published list, the file and the stored text together, since a change applied
    // before a failed write could show in just one of them. The lock ends with the lambda, before
    // the next save.
    auto confere = [&] {
        EXPECT_EQ(estado->listaAtual(), antes);
        EXPECT_EQ(lerTudo(pasta / "pc.json"), arquivo);
        std::lock_guard l(estado->mu);
        EXPECT_EQ(estado->d.Lista, kListaValida);
    };

    fs::create_directory(pasta / "pc.json.novo");  // not writable even by root
    EXPECT_TRUE(estado->guardarLista(nova));
    confere();
    // Withdrawing takes the same route: if the write fails, the old list must not be cleared from
    // memory.
    EXPECT_TRUE(estado->guardarLista(""));
    confere();
    fs::remove(pasta / "pc.json.novo");

    // A read-only folder: root ignores the permission bits, so only checked for other users.
    if (geteuid() != 0) {
        // Without write permission the temporary file cannot be created, while read and execute
        // still let confere read "pc.json".
        fs::permissions(pasta.str(), fs::perms::owner_read | fs::perms::owner_exec,
                        fs::perm_options::replace);
        EXPECT_TRUE(estado->guardarLista(nova));
        confere();
        fs::permissions(pasta.str(), fs::perms::owner_all, fs::perm_options::replace);
    }

    // The same text now goes through, which shows that the earlier refusals came from the disk.
    ASSERT_FALSE(estado->guardarLista(nova));
    EXPECT_EQ(estado->listaAtual()->V, 4);
}

TEST(LerLista, Formas) {
    struct Caso {
        const char* nome;
        std::string texto;
        std::string erro;  // empty: valid; otherwise a prefix of the error
    };
    // Each faulty text differs from a good list in one respect, so the message is tied to one
    // check. The huge v is above the int64_t maximum, 9223372036854775807, and its prefix stops
    // after the field's name. In the last case \xc3 opens a two-byte character but \x28 cannot
    // continue it.
    const std::vector<Caso> casos = {
        {"válida", kListaValida, ""},
        {"maiúsculas e membros a mais",
         R"({"V":3,"CONTA":"c1","x":{},"AP":[{"ID":"d1","Nome":"Telefone da Ana","CRED":"cr1","pub":"pk1","ALG":-7,"y":1}]})",
         ""},
        {"v 0", R"({"v":0,"conta":"c","ap":[{"id":"d"}]})", "lista de aparelhos vazia"},
        {"v negativo", R"({"v":-1,"conta":"c","ap":[{"id":"d"}]})", "lista de aparelhos vazia"},
        {"conta vazia", R"({"v":1,"conta":"","ap":[{"id":"d"}]})", "lista de aparelhos vazia"},
        {"sem aparelhos", R"({"v":1,"conta":"c","ap":[]})", "lista de aparelhos vazia"},
        {"ap nulo", R"({"v":1,"conta":"c","ap":null})", "lista de aparelhos vazia"},
        {"sem ap", R"({"v":1,"conta":"c"})", "lista de aparelhos vazia"},
        {"nulo", "null", "lista de aparelhos vazia"},
        {"v texto", R"({"v":"1","conta":"c","ap":[{"id":"d"}]})", "json: o campo \"v\" não é inteiro"},
        {"v fracionário", R"({"v":1.5,"conta":"c","ap":[{"id":"d"}]})", "json: o campo \"v\" não é inteiro"},
        {"v enorme", R"({"v":99999999999999999999,"conta":"c","ap":[{"id":"d"}]})", "json: o campo \"v\""},
        {"conta número", R"({"v":1,"conta":5,"ap":[{"id":"d"}]})", "json: o campo \"conta\" não é texto"},
        {"ap objeto", R"({"v":1,"conta":"c","ap":{"id":"d"}})", "json: o campo \"ap\" não é uma lista"},
        {"aparelho número", R"({"v":1,"conta":"c","ap":[7]})", "json: um aparelho não é um objeto"},
        {"alg texto", R"({"v":1,"conta":"c","ap":[{"id":"d","alg":"-7"}]})",
         "json: o campo \"alg\" não é inteiro"},
        {"lista JSON", R"([{"v":1}])", "json: o texto não é um objeto"},
        {"vazio", "", "[json.exception.parse_error."},
        {"truncado", kListaValida.substr(0, 30), "[json.exception.parse_error."},
        {"não UTF-8", "{\"v\":1,\"conta\":\"\xc3\x28\",\"ap\":[{}]}", "[json.exception.parse_error."},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto l = estado::lerLista(c.texto);
        if (c.erro.empty()) {
            ASSERT_TRUE(l) << l.erro().texto();
            EXPECT_EQ(l->V, 3);
            EXPECT_EQ(l->Conta, "c1");
            ASSERT_EQ(l->Ap.size(), 1u);
            const estado::Aparelho& a = l->Ap[0];
            // Joining the four texts with a separator catches swapped fields and text that slid
            // from one field into the next.
            EXPECT_EQ(a.ID + "|" + a.Nome + "|" + a.Cred + "|" + a.Pub, "d1|Telefone da Ana|cr1|pk1");
            EXPECT_EQ(a.Alg, -7);
        } else {
            ASSERT_FALSE(l);
            EXPECT_EQ(l.erro().texto().substr(0, c.erro.size()), c.erro) << l.erro().texto();
        }
    }
}

TEST(LerLista, JsonNaOrdemDaTabela) {
    auto l = estado::lerLista(kListaValida);
    ASSERT_TRUE(l);
    EXPECT_EQ(compacto(estado::listaParaJson(*l)), kListaValida);
    // A default list writes "ap" as null, not as an empty array; lerLista refuses both forms
    // alike.
    EXPECT_EQ(compacto(estado::listaParaJson(estado::Lista{})), R"({"v":0,"conta":"","ap":null})");
}

TEST(Registrar, UmaLinhaPorEvento) {
    PastaTemp pasta;
    auto e = estado::abrirEstado(pasta.str());
    ASSERT_TRUE(e);
    // The 500 ns would show a registrar that rounded the time to microseconds.
    const Instante t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 30) + std::chrono::hours(8) +
                       std::chrono::nanoseconds(500);
    // With the clock fixed, both events carry the same known time and the file can be compared
    // whole.
    fixarRelogio([t] { return t; });
    (*e)->registrar("começou a controlar", "Telefone da Ana");
    (*e)->registrar("acesso retirado neste PC", "");
    // An empty function takes the fixed time away again, so later tests do not inherit it.
    fixarRelogio({});
    const std::string q = rfc3339Nano(t);
    EXPECT_EQ(lerTudo(pasta / "historico.jsonl"),
              R"({"quando":")" + q + R"(","tipo":"começou a controlar","aparelho":"Telefone da Ana"})" +
                  "\n" + R"({"quando":")" + q + R"(","tipo":"acesso retirado neste PC","aparelho":""})" +
                  "\n");
    EXPECT_EQ(modo(pasta / "historico.jsonl"), 0600u);

    // A folder that went away loses the event without a word.
    fs::remove_all(pasta.str());
    (*e)->registrar("tentativa recusada", "x");
    EXPECT_FALSE(fs::exists(pasta / "historico.jsonl"));
}

TEST(Registrar, DuasTarefasAoMesmoTempoDaoLinhasInteiras) {
    PastaTemp pasta;
    auto e = estado::abrirEstado(pasta.str());
    ASSERT_TRUE(e);
    estado::Estado& est = **e;
    constexpr int kPorTarefa = 300;
    // Names long enough that a line is bigger than the stream's buffer.
    const std::string nomeA(9000, 'a'), nomeB(9000, 'b');
    {
        // A jthread joins in its destructor, so the end of the inner block waits for both tasks
        // before the file is read.
        std::jthread a([&] {
            for (int i = 0; i < kPorTarefa; i++)
                est.registrar("baixou x", nomeA);
        });
        std::jthread b([&] {
            for (int i = 0; i < kPorTarefa; i++)
                est.registrar("enviou y", nomeB);
        });
    }
    std::ifstream in(pasta / "historico.jsonl");
    std::string linha;
    int a = 0, b = 0;
    while (std::getline(in, linha)) {
        // Lines cut into each other either make parse throw, which fails the test, or pair one
        // task's name with the other's event. The final counts of 300 each then rule out lost
        // lines; the order between the tasks is left open.
        Json j = Json::parse(linha);
        const std::string ap = j.at("aparelho").get<std::string>();
        const std::string tipo = j.at("tipo").get<std::string>();
        if (ap == nomeA && tipo == "baixou x")
            a++;
        else if (ap == nomeB && tipo == "enviou y")
            b++;
        else
            ADD_FAILURE() << "linha misturada";
    }
    EXPECT_EQ(a, kPorTarefa);
    EXPECT_EQ(b, kPorTarefa);
}

TEST(Dados, JsonNaOrdemDaTabela) {
    EXPECT_EQ(compacto(estado::dadosParaJson({"1", "t", "l"})), R"({"id":"1","token":"t","lista":"l"})");
    EXPECT_EQ(compacto(estado::dadosParaJson({})), R"({"id":"","token":"","lista":""})");
    auto d = estado::dadosDeJson(R"({"Lista":"l","TOKEN":"t","Id":"1"})");
    ASSERT_TRUE(d);
    // The three values are different single letters, so a swapped or lost field changes the joined
    // text.
    EXPECT_EQ(d->ID + d->Token + d->Lista, "1tl");
}

}  // namespace
}  // namespace voq::teste
