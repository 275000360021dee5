#pragma once
// The module's own texts, byte for byte: log lines, errors that reach a person, history kinds.

namespace voq::central::textos {

inline constexpr const char* kPrefixoLog = "ponto de encontro: ";
inline constexpr const char* kConectado = "ponto de encontro: conectado";
inline constexpr const char* kListaRecusada = "lista recusada: ";

inline constexpr const char* kSemConexao = "sem conexão";
inline constexpr const char* kNumeroNaoVeio = "número não veio (";  // + status text + ")"
inline constexpr const char* kPedidoExpirou = "o pedido expirou. Peça de novo";
// A send or read that passed its deadline (the link is then closed).
inline constexpr const char* kEnvioEsgotado = "tempo de envio esgotado";
inline constexpr const char* kLeituraEsgotada = "tempo de leitura esgotado";
inline constexpr const char* kNaoEhObjeto = "a mensagem não é um objeto JSON";

// History kinds.
inline constexpr const char* kPcAutorizado = "PC autorizado";
inline constexpr const char* kRetiradoNestePc = "acesso retirado neste PC";
inline constexpr const char* kRetiradoPelaLista = "acesso retirado pela lista";

}  // namespace voq::central::textos
