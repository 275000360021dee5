#include "plataforma/windows/texto.h"

#include <gtest/gtest.h>

#include <string>

namespace voq::plataforma {
namespace {

struct Par {
    const char* nome;
    std::string utf8;
    std::wstring utf16;
};

// Hand-written UTF-16 units, so that the check does not go through the code under test: two-byte
// (ç, ã), three-byte (✓ U+2713) and four-byte sequences (😀 U+1F600, a surrogate pair), an embedded
// NUL and the empty text.
const Par kPares[] = {
    {"vazio", "", L""},
    {"ascii", "VOQ Pelumo", L"VOQ Pelumo"},
    {"acentos_e_simbolos", "a\xC3\xA7\xC3\xA3o \xE2\x9C\x93 \xF0\x9F\x98\x80",
     std::wstring(L"a\x00E7\x00E3o \x2713 \xD83D\xDE00")},
    {"nul_no_meio", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"mensagem", "O VOQ Pelumo foi removido deste PC.", L"O VOQ Pelumo foi removido deste PC."},
};

class TextoIdaEVolta : public testing::TestWithParam<Par> {};

TEST_P(TextoIdaEVolta, ConverteNosDoisSentidos) {
    const Par& p = GetParam();
    EXPECT_EQ(paraUtf16(p.utf8), p.utf16);
    EXPECT_EQ(paraUtf8(p.utf16), p.utf8);
    EXPECT_EQ(paraUtf8(paraUtf16(p.utf8)), p.utf8);
}

INSTANTIATE_TEST_SUITE_P(Casos, TextoIdaEVolta, testing::ValuesIn(kPares),
                         [](const auto& info) { return std::string(info.param.nome); });

TEST(Texto, EntradaMalFormadaViraCaractereDeSubstituicao) {
    // A stray continuation byte and a truncated sequence in UTF-8; lone surrogates in UTF-16. Each
    // becomes U+FFFD and the text around it is kept.
    EXPECT_EQ(paraUtf16("a\x80z"), std::wstring(L"a\xFFFDz"));
    // A sequence cut off at the end: Wine gives one U+FFFD, Windows versions differ in how many.
    const std::wstring cortada = paraUtf16("fim\xE2\x9C");
    ASSERT_GT(cortada.size(), 3u);
    EXPECT_EQ(cortada.substr(0, 3), L"fim");
    EXPECT_EQ(cortada.find_first_not_of(L'\xFFFD', 3), std::wstring::npos);
    EXPECT_EQ(paraUtf8(std::wstring(L"a\xD83Dz")), "a\xEF\xBF\xBDz");
    EXPECT_EQ(paraUtf8(std::wstring(L"\xDE00")), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace voq::plataforma
