// The passkey check against assertions made by a real browser, and against broken input.

#include <openssl/err.h>

#include <algorithm>
#include <vector>

#include "apoio.h"
#include "comum/config.h"
#include "estado/digital.h"

namespace voq::teste {
namespace {

// Stands for the whole list when the folder cannot be read: the listing runs while GoogleTest
// registers the cases (also during the build's test discovery), so it must not throw; the case
// named this way then fails with the reason.
constexpr const char* kSemFixtures = "PastaDeDadosIlegivel";

std::vector<std::string> casosDeFixture() {
    std::vector<std::string> nomes;
    std::error_code ec;
    for (fs::directory_iterator it(kFixtures, ec), fim; !ec && it != fim; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == ".json")
            nomes.push_back(it->path().stem().string());
    if (ec || nomes.empty()) return {kSemFixtures};
    std::sort(nomes.begin(), nomes.end());
    return nomes;
}

estado::Aparelho aparelhoDe(const Json& j) {
    estado::Aparelho a;
    a.ID = j.at("id").get<std::string>();
    a.Nome = j.at("nome").get<std::string>();
    a.Cred = j.at("cred").get<std::string>();
    a.Pub = j.at("pub").get<std::string>();
    a.Alg = j.at("alg").get<int64_t>();
    return a;
}

class Fixture : public ::testing::TestWithParam<std::string> {};

// Every fixture gives exactly its expected reason, and leaves no OpenSSL error behind.
TEST_P(Fixture, DaOResultadoEsperado) {
    if (GetParam() == kSemFixtures) FAIL() << "no passkey cases readable in " << kFixtures;
    Json caso = jsonDe(kFixtures + "/" + GetParam() + ".json");
    config::definirBaseEncontro(caso.at("base_url").get<std::string>());
    estado::assinatura ass;
    ASSERT_FALSE(estado::assinaturaDeJson(caso.at("assercao"), ass));
    const std::string esperado = caso.at("esperado").get<std::string>();

    ERR_clear_error();
    Erro e =
        estado::conferirDigital(aparelhoDe(caso.at("dispositivo")), caso.at("texto").get<std::string>(), ass);
    if (esperado == "ok")
        EXPECT_FALSE(e) << e.texto();
    else
        EXPECT_EQ(e.texto(), "digital recusada: " + esperado);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Passkeys, Fixture, ::testing::ValuesIn(casosDeFixture()),
                         [](const auto& info) { return info.param; });

// The text builders give the very bytes the controller signed.
TEST(Fixtures, TextoMontadoDasPartes) {
    int montados = 0;
    for (const auto& nome : casosDeFixture()) {
        Json caso = jsonDe(kFixtures + "/" + nome + ".json");
        const Json* partes = membro(caso, "texto_partes");
        if (!partes) continue;
        const std::string texto = caso.at("texto").get<std::string>();
        if (caso.at("texto_tipo") == "lista") {
            EXPECT_EQ(estado::textoLista(partes->at("lista_json").get<std::string>()), texto) << nome;
        } else {
            EXPECT_EQ(estado::textoControle(
                          partes->at("pc").get<std::string>(), partes->at("nonce").get<std::string>(),
                          partes->at("modo").get<std::string>(), partes->at("oferta").get<std::string>()),
                      texto)
                << nome;
        }
        montados++;
    }
    EXPECT_GT(montados, 0);
}

TEST(Fixtures, HaCasosDeCadaRazao) {
    std::vector<std::string> razoes;
    for (const auto& nome : casosDeFixture())
        razoes.push_back(jsonDe(kFixtures + "/" + nome + ".json").at("esperado").get<std::string>());
    for (const char* r : {"ok", "formato", "origem", "desafio", "biometria", "chave", "assinatura"})
        EXPECT_NE(std::find(razoes.begin(), razoes.end(), r), razoes.end()) << r;
}

// Broken input built from a real assertion: each gives its reason and nothing crashes.
struct Estrago {
    const char* nome;
    std::function<void(estado::Aparelho&, estado::assinatura&, std::string& texto)> mudar;
    const char* razao;  // nullptr: accepted
};

std::string cdCom(const std::string& json) {
    return base64url(json);
}

std::string cdReal(const std::string& desafio, const std::string& tipo = "webauthn.get") {
    return cdCom(R"({"type":")" + tipo + R"(","challenge":")" + desafio + R"(","origin":")" + kBase +
                 R"("})");
}

TEST(ConferirDigital, EntradaEstragada) {
    Json caso = jsonDe(kFixtures + "/ok_es256_sessao_1.json");
    const estado::Aparelho apReal = aparelhoDe(caso.at("dispositivo"));
    estado::assinatura assReal;
    ASSERT_FALSE(estado::assinaturaDeJson(caso.at("assercao"), assReal));
    const std::string textoReal = caso.at("texto").get<std::string>();
    const std::string desafio = base64url(sha256(textoReal));
    const std::string adReal = deBase64url(assReal.AD).value();
    const std::string pubReal = deBase64url(apReal.Pub).value();

    const std::vector<Estrago> casos = {
        {"original", [](auto&, auto&, auto&) {}, nullptr},
        {"ad vazio", [](auto&, auto& a, auto&) { a.AD = ""; }, "formato"},
        {"ad com espaço", [](auto&, auto& a, auto&) { a.AD.insert(4, " "); }, "formato"},
        {"sig não UTF-8", [](auto&, auto& a, auto&) { a.Sig += "\xc3\x28"; }, "formato"},
        {"id vazio", [](auto&, auto& a, auto&) { a.ID = ""; }, "formato"},
        {"cred vazio no aparelho", [](auto& ap, auto&, auto&) { ap.Cred = ""; }, "formato"},
        {"cd não UTF-8", [](auto&, auto& a, auto&) { a.CD = cdCom("{\"type\":\"webauthn.get\xff\"}"); },
         "origem"},
        {"cd vazio", [](auto&, auto& a, auto&) { a.CD = ""; }, "origem"},
        {"cd truncado",
         [&](auto&, auto& a, auto&) { a.CD = cdCom(deBase64url(assReal.CD).value().substr(0, 40)); },
         "origem"},
        {"cd é lista", [](auto&, auto& a, auto&) { a.CD = cdCom("[1,2]"); }, "origem"},
        {"cd é texto", [](auto&, auto& a, auto&) { a.CD = cdCom("\"webauthn.get\""); }, "origem"},
        {"cd aninhado fundo",
         [](auto&, auto& a, auto&) { a.CD = cdCom(std::string(200000, '[') + std::string(200000, ']')); },
         "origem"},
        {"challenge numérico",
         [](auto&, auto& a, auto&) {
             a.CD = cdCom(R"({"type":"webauthn.get","challenge":5,"origin":")" + kBase + R"("})");
         },
         "origem"},
        {"type lógico",
         [&](auto&, auto& a, auto&) {
             a.CD = cdCom(R"({"type":true,"challenge":")" + desafio + R"(","origin":")" + kBase + R"("})");
         },
         "origem"},
        {"type ausente",
         [&](auto&, auto& a, auto&) {
             a.CD = cdCom(R"({"challenge":")" + desafio + R"(","origin":")" + kBase + R"("})");
         },
         "origem"},
        {"type de criação", [&](auto&, auto& a, auto&) { a.CD = cdReal(desafio, "webauthn.create"); },
         "origem"},
        {"challenge com padding", [&](auto&, auto& a, auto&) { a.CD = cdReal(desafio + "="); }, "desafio"},
        {"challenge vazio", [&](auto&, auto& a, auto&) { a.CD = cdReal(""); }, "desafio"},
        {"texto com um byte a mais", [](auto&, auto&, auto& t) { t += " "; }, "desafio"},
        {"texto vazio", [](auto&, auto&, auto& t) { t.clear(); }, "desafio"},
        {"ad de 37 zeros", [](auto&, auto& a, auto&) { a.AD = base64url(std::string(37, '\0')); },
         "biometria"},
        {"flags 0x01",
         [&](auto&, auto& a, auto&) {
             std::string ad = adReal;
             ad[32] = 0x01;
             a.AD = base64url(ad);
         },
         "biometria"},
        {"ad com extensões a mais",
         [&](auto&, auto& a, auto&) { a.AD = base64url(adReal + std::string(1 << 20, 'x')); }, "assinatura"},
        {"pub SPKI truncado",
         [&](auto& ap, auto&, auto&) { ap.Pub = base64url(pubReal.substr(0, pubReal.size() - 1)); }, "chave"},
        {"pub só com o cabeçalho", [&](auto& ap, auto&, auto&) { ap.Pub = base64url(pubReal.substr(0, 4)); },
         "chave"},
        {"sig enorme", [](auto&, auto& a, auto&) { a.Sig = base64url(std::string(100000, '\x30')); },
         "assinatura"},
        {"sig truncada", [](auto&, auto& a, auto&) { a.Sig = a.Sig.substr(0, 20); }, "assinatura"},
        {"alg zero", [](auto& ap, auto&, auto&) { ap.Alg = 0; }, "assinatura"},
    };
    config::definirBaseEncontro(kBase);
    for (const auto& c : casos) {
        estado::Aparelho ap = apReal;
        estado::assinatura ass = assReal;
        std::string texto = textoReal;
        c.mudar(ap, ass, texto);
        ERR_clear_error();
        Erro e = estado::conferirDigital(ap, texto, ass);
        if (c.razao)
            EXPECT_EQ(e.texto(), std::string("digital recusada: ") + c.razao) << c.nome;
        else
            EXPECT_FALSE(e) << c.nome << ": " << e.texto();
        EXPECT_EQ(ERR_peek_error(), 0u) << c.nome;
    }
}

// The relying party is the base URL's host without scheme or port, whatever the form of the URL.
TEST(ConferirDigital, ParteConfianteDaBase) {
    struct Caso {
        std::string base, rpId;
        bool aceita;
    };
    const std::vector<Caso> casos = {
        {"http://localhost", "localhost", true},
        {"https://localhost:8443", "localhost", true},
        {"http://b.a.localhost:47800", "b.a.localhost", true},
        {"http://[::1]:47800", "::1", true},
        {"http://localhost:47800", "localhost:47800", false},
        {"http://localhost:47800", "a.localhost", false},
    };
    const Credencial c = es256();
    for (const auto& caso : casos) {
        config::definirBaseEncontro(caso.base);
        Pedido p;
        p.origem = caso.base;
        p.rpId = caso.rpId;
        Erro e = estado::conferirDigital(c.ap, "voq-lista\n{}", assinar(c, "voq-lista\n{}", p));
        if (caso.aceita)
            EXPECT_FALSE(e) << caso.base << ": " << e.texto();
        else
            EXPECT_EQ(e.texto(), "digital recusada: biometria") << caso.base << " " << caso.rpId;
    }
}

TEST(Assinatura, Json) {
    estado::assinatura a{"i", "a", "c", "s"};
    EXPECT_EQ(compacto(estado::assinaturaParaJson(a)), R"({"id":"i","ad":"a","cd":"c","sig":"s"})");

    estado::assinatura b;
    EXPECT_FALSE(
        estado::assinaturaDeJson(Json::parse(R"({"SIG":"s","Cd":"c","AD":"a","Id":"i","outro":1})"), b));
    EXPECT_EQ(b.ID + b.AD + b.CD + b.Sig, "iacs");

    estado::assinatura vazia;
    EXPECT_FALSE(estado::assinaturaDeJson(Json(nullptr), vazia));
    EXPECT_FALSE(estado::assinaturaDeJson(Json::parse(R"({"id":"i"})"), vazia));
    EXPECT_EQ(vazia.ID, "i");
    EXPECT_TRUE(vazia.Sig.empty());

    estado::assinatura x;
    EXPECT_TRUE(estado::assinaturaDeJson(Json::parse(R"({"id":"i","sig":7})"), x));
    EXPECT_TRUE(estado::assinaturaDeJson(Json::parse(R"(["i","a","c","s"])"), x));
}

}  // namespace
}  // namespace voq::teste
