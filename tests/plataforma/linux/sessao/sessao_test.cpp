// The window started from the agent outlives the agent's process group and carries its user's
// environment, not the agent's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "apoio/esperar.h"
#include "apoio/pasta_temp.h"
#include "comum/tarefas.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(JanelaNaSessao, SaiDoGrupoDoAgenteSobreviveAEleEComAmbienteLimpo) {
    const voq::teste::PastaTemp pasta{"voq-sessao"};
    fs::permissions(pasta, fs::perms::all);  // the helper may run as "nobody"
    const std::string arquivo = (pasta / "filho.txt").string();
    // The helper runs as "nobody", who may not reach the build folder (a checkout under a private
    // folder): it runs from a copy in the open temporary folder.
    const fs::path apoio = pasta / "sessao_apoio";
    fs::copy_file(VOQ_SESSAO_APOIO, apoio, fs::copy_options::overwrite_existing);
    fs::permissions(apoio, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

    const pid_t agente = fork();
    ASSERT_GE(agente, 0);
    if (agente == 0) {
        execl(apoio.c_str(), apoio.c_str(), "agente", arquivo.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Whatever happens below, nothing of the test outlives it (a leftover would hold the test
    // runner's output pipe open).
    pid_t janela = 0;
    voq::AoSair limpar{[&] {
        kill(-agente, SIGKILL);
        kill(agente, SIGKILL);
        if (janela > 0) kill(janela, SIGKILL);
        waitpid(agente, nullptr, WNOHANG);
    }};
    std::map<std::string, std::string> r;
    std::vector<std::string> ambiente;
    (void)voq::teste::esperarQue([&] { return fs::exists(arquivo); }, 20s, 10ms);
    std::ifstream f(arquivo);
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("env ", 0) == 0)
            ambiente.push_back(l.substr(4));
        else if (auto i = l.find('='); i != std::string::npos)
            r[l.substr(0, i)] = l.substr(i + 1);
    }
    ASSERT_TRUE(r.count("pid")) << "the window process never started";
    janela = std::stoi(r["pid"]);

    // A session and process group of its own (made by the intermediate child), apart from the
    // agent's.
    EXPECT_EQ(r["sid"], r["pgid"]);
    EXPECT_NE(std::stoi(r["sid"]), getsid(agente));
    EXPECT_NE(std::stoi(r["pgid"]), getpgid(agente));
    // The user's clean environment: none of the agent's variables.
    bool segredo = false, casa = false, usuario = false;
    for (const auto& e : ambiente) {
        segredo |= e.rfind("SEGREDO_DO_AGENTE=", 0) == 0;
        casa |= e.rfind("HOME=", 0) == 0;
        usuario |= e.rfind("USER=", 0) == 0;
    }
    EXPECT_FALSE(segredo);
    EXPECT_TRUE(casa);
    EXPECT_TRUE(usuario);

    // The agent's group is killed (its restart): the window stays.
    kill(-agente, SIGKILL);
    int st = 0;
    waitpid(agente, &st, 0);
    std::this_thread::sleep_for(100ms);
    std::ifstream stat("/proc/" + std::to_string(janela) + "/stat");
    std::string pid, nome, estado;
    stat >> pid >> nome >> estado;
    EXPECT_TRUE(estado == "S" || estado == "R") << "state " << estado;
}

}  // namespace
