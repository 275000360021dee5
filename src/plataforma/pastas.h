#pragma once
// What file access needs of the operating system: which path rules apply, the drives, the user's
// folders, and files created new for writing only. The rules themselves (cleaning, acceptance,
// parents) are portable code in arquivos/caminhos.h; this layer only says which set is in force.

#include <cstdint>
#include <span>
#include <string>

#include "comum/erro.h"

namespace voq::plataforma {

// Windows: absolute paths on a drive letter ("C:\..."); POSIX: absolute paths from "/".
enum class EstiloCaminho { windows, posix };

EstiloCaminho estiloCaminho();

// The logical-drive mask (GetLogicalDrives: bit 0 is A, bit 25 is Z); 0 when it cannot be read.
// The POSIX backend has one root and gives 0; callers use "/" there.
uint32_t mascaraDeDiscos();

// The profile folder of the user logged on to the session this process runs in.
//   Windows: the session's user token (WTSQueryUserToken) and its profile folder
//            (GetUserProfileDirectory), the token closed afterwards; USERPROFILE when any step fails.
//   Linux:   the owner of the process's logind session (sd_pid_get_owner_uid) and that user's home
//            from the password database; $HOME, then the effective user's home, when that fails.
std::string pastaUsuario();

// The user's Downloads folder, given the profile folder from pastaUsuario.
//   Windows: FOLDERID_Downloads of the session user's token (a relocated Downloads is followed),
//            else casa + "\Downloads".
//   Linux:   XDG_DOWNLOAD_DIR from casa + "/.config/user-dirs.dirs" when it is set there, else
//            casa + "/Downloads".
std::string pastaDownloads(const std::string& casa);

// True when this system still treats `nome`, a reserved device name followed by an extension
// ("CON.txt", "nul.tar.gz"), as the device itself. Windows asks RtlIsDosDeviceName_U (Windows 11
// stopped treating such names as devices); the POSIX backend has no such names and gives false.
bool dispositivoComExtensao(const std::string& nome);

// Creates `caminho` as a folder with any missing parents. Linux, running as root: every folder made
// is given to the owner of the nearest folder that already existed, so that files received into a
// user's home stay that user's.
Erro criarPastas(const std::string& caminho);

// A file created new for writing only. Closing happens in fechar() or, without any report, in the
// destructor.
class ArquivoNovo {
  public:
    enum class Criacao { criado, existe, falhou };

    // Creates the file, failing when the name already exists (O_EXCL / CREATE_NEW). On Linux as root
    // the file is given to the owner of its folder, as in criarPastas.
    static Criacao criar(const std::string& caminho, ArquivoNovo& destino);

    ArquivoNovo() = default;
    ~ArquivoNovo();
    ArquivoNovo(const ArquivoNovo&) = delete;
    ArquivoNovo& operator=(const ArquivoNovo&) = delete;

    bool aberto() const { return h_ != kNenhum; }
    // Writes all of `dados`; false when the system refused any part.
    bool escrever(std::span<const uint8_t> dados);
    // Closes the file; false when the system reported a failure (a late write error included).
    bool fechar();

  private:
    static constexpr intptr_t kNenhum = -1;
    intptr_t h_ = kNenhum;  // a file descriptor or a HANDLE
};

}  // namespace voq::plataforma
