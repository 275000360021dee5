// The Linux forms of the window roles' system calls: the per-user lock and raising the running
// window over X, the banner's hints and placement, the question box, the browser, the loopback
// probe and starting a window as the session's user.

#include "plataforma/janela.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comum/posse.h"
#include "plataforma/linux/x11.h"
#include "plataforma/processo.h"
#include "plataforma/sistema.h"

namespace voq::plataforma {

bool iniciarGtk();            // visor.cpp
int escalaDoVisor(Visor& v);  // visor.cpp

namespace {

// A top-level client window whose title is `titulo`, or None. With a window manager its client
// list is searched, else the root's children.
Window acharJanela(Display* d, const std::string& titulo) {
    const Window raiz = DefaultRootWindow(d);
    const Atom lista = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Atom nomeNet = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::vector<Window> janelas;
    Atom tipo = None;
    int formato = 0;
    unsigned long n = 0, resto = 0;
    // The out-parameters own what Xlib wrote only once the call's full expression has ended, so
    // each result is looked at in a statement of its own.
    {
        Posse<unsigned char, XFree> dados;
        const int r = XGetWindowProperty(d, raiz, lista, 0, 4096, False, XA_WINDOW, &tipo, &formato, &n,
                                         &resto, saida(dados));
        if (r == Success && dados && formato == 32) {
            auto* w = reinterpret_cast<Window*>(dados.get());
            janelas.assign(w, w + n);
        }
    }
    if (janelas.empty()) {
        Window r = 0, p = 0;
        Posse<Window, XFree> filhos;
        unsigned int nf = 0;
        const Status ok = XQueryTree(d, raiz, &r, &p, saida(filhos), &nf);
        if (ok && filhos) janelas.assign(filhos.get(), filhos.get() + nf);
    }
    for (Window w : janelas) {
        std::string nome;
        Posse<unsigned char, XFree> dados;
        const int r = XGetWindowProperty(d, w, nomeNet, 0, 1024, False, utf8, &tipo, &formato, &n, &resto,
                                         saida(dados));
        if (r == Success && dados && formato == 8) nome.assign(reinterpret_cast<char*>(dados.get()), n);
        if (nome.empty()) {
            Posse<char, XFree> antigo;
            const Status ok = XFetchName(d, w, saida(antigo));
            if (ok && antigo) nome = antigo.get();
        }
        if (nome == titulo) return w;
    }
    return None;
}

// Restores and raises `w`: mapped again (which de-iconifies it) and activated through the window
// manager as a pager would ask, so the request is not refused as focus stealing.
void levantar(Display* d, Window w) {
    XMapRaised(d, w);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // source: pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

std::string pastaDeTrava() {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return r;
    return "/tmp";
}

std::string envOu(const char* nome, const std::string& padrao = "") {
    const char* v = std::getenv(nome);
    return v ? v : padrao;
}

}  // namespace

bool umaSo(const std::string& nome, const std::string& titulo) {
    // 1. The lock file stays locked (and open) for the life of the process; it is not inherited.
    const std::string caminho =
        pastaDeTrava() + "/voq-pelumo-" + std::to_string(getuid()) + "-" + nome + ".trava";
    const int fd = open(caminho.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int erro = errno;
    close(fd);
    if (erro != EWOULDBLOCK) return true;
    // 2. Another instance holds it: raise its window.
    if (DisplayX d = abrirDisplay()) {
        if (Window w = acharJanela(d.get(), titulo)) levantar(d.get(), w);
    }
    return false;
}

unsigned dpiDoSistema() {
    if (!iniciarGtk()) return 96;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    return m ? 96u * static_cast<unsigned>(std::max(1, gdk_monitor_get_scale_factor(m))) : 96u;
}

unsigned dpiDaJanela(Visor& v) {
    return 96u * static_cast<unsigned>(escalaDoVisor(v));
}

Retangulo areaDeTrabalho(Visor& v) {
    auto* janela = static_cast<GtkWidget*>(v.nativa());
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = nullptr;
    if (janela && gtk_widget_get_window(janela))
        m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(janela));
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return {};
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    const int f = escalaDoVisor(v);
    return {r.x * f, r.y * f, r.width * f, r.height * f};
}

void fazerFaixa(Visor& v, const Retangulo& lugar) {
    auto* janela = static_cast<GtkWidget*>(v.nativa());
    if (!janela) return;
    GtkWindow* w = GTK_WINDOW(janela);
    const int f = escalaDoVisor(v);
    // Hints are set while the window is unmapped (it is mapped first by the loop, or below), so
    // the window manager reads them at map time.
    gtk_widget_hide(janela);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
    gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(janela)), lugar.l / f, lugar.a / f);
    gtk_window_set_default_size(w, lugar.l / f, lugar.a / f);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_resize(w, lugar.l / f, lugar.a / f);
    gtk_window_move(w, lugar.x / f, lugar.y / f);
    gtk_widget_show_all(janela);
    gtk_window_move(w, lugar.x / f, lugar.y / f);
}

bool caixaGtk(const std::string& texto, unsigned icone, bool pergunta, bool& resposta) {
    if (!iniciarGtk()) return false;
    const GtkMessageType tipo = (icone & 0xF0) == 0x10 ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    {
        const Posse<GtkWidget, gtk_widget_destroy> caixa{
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, tipo,
                                   pergunta ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", texto.c_str())};
        GtkWidget* c = caixa.get();
        gtk_window_set_title(GTK_WINDOW(c), "VOQ Pelumo");
        gtk_window_set_keep_above(GTK_WINDOW(c), TRUE);
        gtk_window_set_position(GTK_WINDOW(c), GTK_WIN_POS_CENTER);
        gtk_window_present(GTK_WINDOW(c));
        resposta = gtk_dialog_run(GTK_DIALOG(c)) == GTK_RESPONSE_OK;
    }
    // The destroyed dialog's pending work.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return true;
}

bool perguntar(const std::string& texto) {
    bool sim = false;
    if (caixaGtk(texto, 0x40, true, sim)) return sim;
    // Nobody can answer without a display: the question counts as declined.
    std::fprintf(stderr, "VOQ Pelumo: %s\n", texto.c_str());
    return false;
}

Erro abrirNoNavegador(const std::string& url) {
    const std::string abridor = acharNoCaminho("xdg-open");
    if (abridor.empty()) return Erro("xdg-open não encontrado");
    char* const argv[] = {const_cast<char*>(abridor.c_str()), const_cast<char*>(url.c_str()), nullptr};
    const pid_t filho = fork();
    if (filho < 0) return Erro(std::strerror(errno));
    if (filho == 0) {
        setsid();
        const pid_t neto = fork();
        if (neto != 0) _exit(neto < 0 ? 1 : 0);
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execv(abridor.c_str(), argv);
        _exit(127);
    }
    int st = 0;
    while (waitpid(filho, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Erro("não consegui abrir o navegador");
    return {};
}

Resultado<std::string> trocarLocal(const std::string& porta, const std::string& pedido,
                                   std::chrono::milliseconds prazo) {
    using Relogio = std::chrono::steady_clock;
    const auto fim = Relogio::now() + prazo;
    auto restante = [&] {
        const auto r = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()).count();
        return r < 0 ? 0 : static_cast<int>(r);
    };
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return Erro(std::strerror(errno));
    struct Fechar {
        int s;
        ~Fechar() { close(s); }
    } fechar{s};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(porta.c_str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto esperar = [&](short ev) -> Erro {
        pollfd p{s, ev, 0};
        for (;;) {
            const int r = poll(&p, 1, restante());
            if (r > 0) return {};
            if (r == 0) return Erro("tempo esgotado");
            if (errno != EINTR) return Erro(std::strerror(errno));
        }
    };
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) return Erro(std::strerror(errno));
        if (Erro e = esperar(POLLOUT)) return e;
        int erro = 0;
        socklen_t n = sizeof erro;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &erro, &n);
        if (erro != 0) return Erro(std::strerror(erro));
    }
    size_t enviado = 0;
    while (enviado < pedido.size()) {
        const ssize_t n = send(s, pedido.data() + enviado, pedido.size() - enviado, MSG_NOSIGNAL);
        if (n > 0) {
            enviado += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (Erro e = esperar(POLLOUT)) return e;
        } else {
            return Erro(std::strerror(errno));
        }
    }
    std::string resposta;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            resposta.append(buf, static_cast<size_t>(n));
            if (resposta.size() > (1u << 20)) return Erro("resposta grande demais");
        } else if (n == 0) {
            return resposta;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (Erro e = esperar(POLLIN)) return e;
        } else {
            return Erro(std::strerror(errno));
        }
    }
}

bool existeArquivo(const std::string& caminho) {
    struct stat st {};
    return ::stat(caminho.c_str(), &st) == 0;
}

namespace {

// Who the window runs as and with which environment: the user of the agent's own logind session
// (or, for an agent outside any session, of seat0's active one) when the agent runs as root;
// otherwise the agent's own user. False when a root agent finds no session user.
struct Destino {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> grupos;
    std::string casa;
    std::vector<std::string> ambiente;
};

bool destinoDaSessao(Destino& d) {
    uid_t uid = getuid();
    std::string tela = envOu("DISPLAY");
    if (geteuid() == 0) {
        // What sd-login wrote is owned (and testable) from the statement after the call on.
        Posse<char, ::free> sessao;
        int r = sd_pid_get_session(0, saida(sessao));
        if (r < 0 || !sessao) r = sd_seat_get_active("seat0", saida(sessao), nullptr);
        if (r < 0 || !sessao) return false;
        uid_t u = 0;
        const bool ok = sd_session_get_uid(sessao.get(), &u) >= 0;
        if (tela.empty()) {
            Posse<char, ::free> x;
            r = sd_session_get_display(sessao.get(), saida(x));
            if (r >= 0 && x) tela = x.get();
        }
        if (!ok) return false;
        uid = u;
    }
    std::vector<char> buf(16384);
    passwd pw{}, *r = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &r) != 0 || !r) return false;
    d.uid = uid;
    d.gid = pw.pw_gid;
    d.casa = pw.pw_dir ? pw.pw_dir : "/";
    int n = 64;
    d.grupos.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, d.grupos.data(), &n) < 0) {
        d.grupos.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, d.grupos.data(), &n) < 0) n = 0;
    }
    d.grupos.resize(static_cast<size_t>(n));

    // A clean environment: the user's own, never the agent's.
    const std::string run = "/run/user/" + std::to_string(uid);
    const bool proprio = uid == geteuid();
    const std::string tempo = proprio ? envOu("XDG_RUNTIME_DIR", run) : run;
    d.ambiente = {
        "HOME=" + d.casa,
        std::string("USER=") + pw.pw_name,
        std::string("LOGNAME=") + pw.pw_name,
        std::string("SHELL=") + (pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + tempo,
    };
    if (!tela.empty()) d.ambiente.push_back("DISPLAY=" + tela);
    if (const char* x = std::getenv("XAUTHORITY")) d.ambiente.push_back(std::string("XAUTHORITY=") + x);
    std::string barramento = proprio ? envOu("DBUS_SESSION_BUS_ADDRESS") : "";
    if (barramento.empty() && access((tempo + "/bus").c_str(), F_OK) == 0)
        barramento = "unix:path=" + tempo + "/bus";
    if (!barramento.empty()) d.ambiente.push_back("DBUS_SESSION_BUS_ADDRESS=" + barramento);
    if (const char* l = std::getenv("LANG")) d.ambiente.push_back(std::string("LANG=") + l);
    return true;
}

}  // namespace

void abrirJanelaNaSessao(const std::string& palavra) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls
    // are allowed, since other threads of the agent may hold locks (malloc's among them).
    const std::string exe = caminhoDoExecutavel();
    if (exe.empty()) return;
    Destino d;
    if (!destinoDaSessao(d)) return;
    char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(palavra.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : d.ambiente)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const bool trocar = geteuid() == 0 && d.uid != 0;

    // Double fork: the window is adopted by init and never becomes our zombie, while the
    // intermediate child is waited for here exactly once. setsid takes it out of the agent's
    // process group, so killing that group (the agent's restart) leaves the window alone.
    const pid_t filho = fork();
    if (filho < 0) return;
    if (filho == 0) {
        setsid();
        const pid_t neto = fork();
        if (neto != 0) _exit(neto < 0 ? 1 : 0);
        const int nulo = open("/dev/null", O_RDWR);
        if (nulo >= 0) {
            dup2(nulo, STDIN_FILENO);
            dup2(nulo, STDOUT_FILENO);
            dup2(nulo, STDERR_FILENO);
        }
        // The agent's sockets and files are not the window's business.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        if (trocar) {
            if (setgroups(d.grupos.size(), d.grupos.data()) != 0 || setgid(d.gid) != 0 || setuid(d.uid) != 0)
                _exit(126);
        }
        if (chdir(d.casa.c_str()) != 0 && chdir("/") != 0) _exit(126);
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    int estado = 0;
    while (waitpid(filho, &estado, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace voq::plataforma
