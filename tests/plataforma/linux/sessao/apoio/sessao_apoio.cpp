// Helper of the session-launch test, by its first argument:
//   agente ARQUIVO   as an agent would: a process group of its own, a variable of its own in the
//                    environment, then abrirJanelaNaSessao("filho ARQUIVO"); then waits to be
//                    killed with its group. Run by root, it first becomes "nobody", whose own
//                    identity the window then keeps.
//   "filho ARQUIVO"  (one word, as the launch passes it) writes what the window process got:
//                    pid, process group, session, uid and its environment; then waits.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plataforma/janela.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "agente") == 0) {
        setpgid(0, 0);
        if (geteuid() == 0) {
            const passwd* p = getpwnam("nobody");
            if (!p || setgid(p->pw_gid) != 0 || setuid(p->pw_uid) != 0) return 2;
        }
        setenv("SEGREDO_DO_AGENTE", "1", 1);
        voq::plataforma::abrirJanelaNaSessao(std::string("filho ") + argv[2]);
        pause();
        return 0;
    }
    if (argc >= 2 && std::strncmp(argv[1], "filho ", 6) == 0) {
        const std::string arquivo = argv[1] + 6;
        const std::string tmp = arquivo + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 2;
        std::fprintf(f, "pid=%d\npgid=%d\nsid=%d\nuid=%d\n", getpid(), getpgid(0), getsid(0), getuid());
        for (char** e = environ; *e; e++)
            std::fprintf(f, "env %s\n", *e);
        std::fclose(f);
        std::rename(tmp.c_str(), arquivo.c_str());
        pause();
        return 0;
    }
    return 2;
}
