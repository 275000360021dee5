#pragma once
// A data channel as file access sees it: the few operations of a WebRTC data channel that the
// listings, downloads and uploads use. The engine wraps its real channel in one of these.
//
// Contract for an implementation:
// - Sends may be called from any thread, also from inside a handler; each call sends one whole
//   message, and messages from one thread go out in call order.
// - Handlers are called one at a time (never two at once for one channel), on any thread. They
//   may call the setters and the sends. Setting a handler replaces the previous one; an empty
//   function removes it. A handler may still be called once more by a call already under way.
// - Messages that arrive while no message handler is set are held, in order, and handed to the
//   first handler set afterwards. The engine starts a download in a thread of its own, and the
//   controller sends the path the moment the channel opens: without this the path could arrive
//   before `baixar` is listening and the download would never start.
// - aoFechar: when the channel is already closed at the time the handler is set, it is called at
//   once (on the setting thread). It is called at most once per channel.
// - aoBaixar: called each time the buffered amount falls to the low threshold or below, as the
//   WebRTC "bufferedamountlow" event.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "comum/erro.h"

namespace voq::arquivos {

class Canal {
  public:
    // `dados` is the message's text (UTF-8) or its bytes; `binario` tells which kind arrived. The
    // view is valid only during the call.
    using AoMensagem = std::function<void(std::string_view dados, bool binario)>;
    using Aviso = std::function<void()>;

    virtual ~Canal() = default;

    virtual std::string rotulo() const = 0;

    // One text or binary message; an error when the channel is closed or the send failed.
    virtual Erro mandarTexto(std::string_view texto) = 0;
    virtual Erro mandarBinario(std::span<const uint8_t> dados) = 0;

    // Bytes queued for sending and not yet handed to the transport.
    virtual uint64_t emEspera() const = 0;
    // The low mark of the buffered amount at which aoBaixar fires.
    virtual void definirLimiteBaixo(uint64_t bytes) = 0;

    virtual void aoMensagem(AoMensagem f) = 0;
    virtual void aoBaixar(Aviso f) = 0;
    virtual void aoFechar(Aviso f) = 0;

    virtual void fechar() = 0;
};

}  // namespace voq::arquivos
