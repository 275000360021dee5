#pragma once
// Child programs started on a desktop of the agent's session (the FFmpeg encoders), with their
// error output captured, and the name of the current input desktop.
//
// The child gets the null device as standard input and output and a pipe as standard error, and
// inherits nothing else: on Windows an explicit handle list, on Linux every descriptor above 2 is
// closed in the child. A thread of our own drains the pipe into the caller's sink until the child
// closes it, so a chatty child never blocks on a full pipe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comum/erro.h"
#include "comum/sinal.h"

namespace voq::plataforma {

// Receives the child's error output, piece by piece, on the draining thread. It must not block
// for long: `matar` waits for the draining thread.
using SaidaDeErro = std::function<void(std::string_view)>;

// A started child program. Movable, not copyable. The owner calls `matar` exactly once, also when
// the child already ended by itself; a `naMesa` dropped without it is killed by its destructor, so
// no child or handle outlives its owner.
class naMesa {
  public:
    struct Estado;  // per backend: the process handle (or pid), the draining thread, `fim`

    // Ownership is the same on every backend; only `fim` and `matar` reach into the state.
    explicit naMesa(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
    naMesa(naMesa&&) noexcept = default;
    naMesa& operator=(naMesa&& o) noexcept {
        if (this != &o) {
            matar();
            e_ = std::move(o.e_);
        }
        return *this;
    }
    naMesa(const naMesa&) = delete;
    naMesa& operator=(const naMesa&) = delete;
    ~naMesa() { matar(); }

    // Raised once the child's error output has been drained to its end and the process has ended.
    const Sinal& fim() const;

    // Ends the child (TerminateProcess with exit code 1; SIGKILL to its process group on Linux),
    // waits for `fim` and releases the process. Later calls do nothing. Must not be called from
    // the sink.
    void matar();

  private:
    std::shared_ptr<Estado> e_;
};

// Starts `programa` with `argumentos` (the program path is not among them) without a window on the
// desktop "winsta0\" + `mesa` ("winsta0\Default" for an empty name) of the agent's session, in the
// agent's environment. On Linux there are no desktops: `mesa` is ignored and the environment
// (DISPLAY among it) passes through. Returns the first failing call's error and then leaves nothing
// open.
Resultado<naMesa> abrirNaMesa(const std::string& mesa, const std::string& programa,
                              const std::vector<std::string>& argumentos, SaidaDeErro saida);

// The name of the current input desktop ("Default", "Winlogon", ...), or an empty text when it
// cannot be opened. Each call opens and closes the input desktop. Linux has one desktop: "Default".
std::string mesaAtual();

// The X display that child programs capture from (the session's DISPLAY); empty on Windows, where
// the screen is captured through Desktop Duplication instead.
std::string telaX();

// The full path of `nome` + the executable suffix as found on the executable search path (only
// absolute entries of PATH are searched), or an empty text.
std::string acharNoCaminho(const std::string& nome);

// ".exe" on Windows, "" on Linux.
const char* sufixoExecutavel();

}  // namespace voq::plataforma
