#pragma once
// The texts that file access sends to the controller, in one place.

namespace voq::arquivos::textos {

inline constexpr const char* kCaminhoInvalido = "caminho inválido";
inline constexpr const char* kNaoAbriPasta = "não consegui abrir a pasta";
inline constexpr const char* kArquivoNaoEncontrado = "arquivo não encontrado";
inline constexpr const char* kNaoEArquivo = "não é um arquivo";
inline constexpr const char* kLeituraFalhou = "a leitura falhou no meio";
inline constexpr const char* kNomeInvalido = "nome de arquivo inválido";
inline constexpr const char* kNaoCrieiPasta = "não consegui criar a pasta";
inline constexpr const char* kNaoGravei = "não consegui gravar";

inline constexpr const char* kBaixou = "baixou ";
inline constexpr const char* kEnviou = "enviou ";

}  // namespace voq::arquivos::textos
