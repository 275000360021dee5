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

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(JanelaNaSessao, SaiDoGrupoDoAgenteSobreviveAEleEComAmbienteLimpo) {
    const fs::path pasta = fs::temp_directory_path() / ("voq-sessao-" + std::to_string(getpid()));
    fs::create_directories(pasta);
    fs::permissions(pasta, fs::perms::all);  // the helper may run as "nobody"
    const std::string arquivo = (pasta / "filho.txt").string();

    const pid_t agente = fork();
    ASSERT_GE(agente, 0);
    if (agente == 0) {
        execl(VOQ_SESSAO_APOIO, VOQ_SESSAO_APOIO, "agente", arquivo.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::map<std::string, std::string> r;
    std::vector<std::string> ambiente;
    for (int i = 0; i < 500 && !fs::exists(arquivo); i++)
        std::this_thread::sleep_for(10ms);
    std::ifstream f(arquivo);
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("env ", 0) == 0)
            ambiente.push_back(l.substr(4));
        else if (auto i = l.find('='); i != std::string::npos)
            r[l.substr(0, i)] = l.substr(i + 1);
    }
    ASSERT_TRUE(r.count("pid")) << "the window process never started";
    const pid_t janela = std::stoi(r["pid"]);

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
    kill(janela, SIGKILL);
    fs::remove_all(pasta);
}

}  // namespace
