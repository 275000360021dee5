#pragma once
// Starting child programs and describing system errors, shared by the encoders' backends
// (processo.cpp: error output read through a pipe; som.cpp: standard input written through one).

#include <windows.h>

#include <string>
#include <vector>

#include "comum/erro.h"
#include "plataforma/windows/posse_win.h"

namespace voq::plataforma {

// The system's text for an error code, without the trailing line break and period; empty when the
// system has none.
std::string textoDoSistema(DWORD codigo);

// "chamada: <the system's text>", or "chamada: erro <code>" when there is no text.
Erro erroDoSistema(const char* chamada, DWORD codigo = GetLastError());

// Appends `argumento` to `linha` by the standard rules that CommandLineToArgvW and the C runtime
// read back: an argument with a blank, a tab or a quote (or an empty one) is quoted; inside quotes,
// backslashes are doubled only where they precede a quote, and a quote is escaped with one more
// backslash.
void citarArgumento(std::wstring& linha, const std::wstring& argumento);

// Which standard handles of the child are the pipe; the others are the null device.
enum class Cano { entrada, erro, saidaEErro };

struct OpcoesDoFilho {
    Cano cano = Cano::erro;
    DWORD tamanhoCano = 0;  // CreatePipe's buffer size; 0 leaves it to the system
    std::wstring mesa;      // "winsta0\..." to start the child on; empty: the agent's own desktop
    bool esconder = false;  // also ask for a hidden first window (STARTF_USESHOWWINDOW, SW_HIDE)
};

struct FilhoCriado {
    Handle processo;  // the process; its thread handle is already closed
    Handle cano;      // our end of the pipe: the write end for Cano::entrada, else the read end
};

// Starts `programa` with `argumentos` (quoted by the rules CommandLineToArgvW and the C runtime read
// back) without a console window, in the agent's environment. The child inherits exactly the null
// device and its end of the pipe, whatever else is inheritable at the time, and once this returns
// it holds the only copy of that end: the pipe breaks when the child's copy closes. Returns the
// first failing call's error and then leaves nothing open; otherwise the caller owns both handles.
Resultado<FilhoCriado> criarFilho(const std::string& programa, const std::vector<std::string>& argumentos,
                                  const OpcoesDoFilho& opcoes);

}  // namespace voq::plataforma
