#pragma once
// A Maquina that records every call by a short label and fails the calls it is told to.
//
// Labels: "conectar", "abrirServico", "mandarParar", "servicoParado", "esperar", "criarServico",
// "definirRecuperacao", "iniciarServico", "apagarServico", "fecharServico", "desconectar",
// "criarPastas", "protegerPasta", "copiar", "porFfmpeg", "registro", "apagarRegistro",
// "escrever <name>", "apagar <name>" (file name without folder), and for tools the file name and
// the word that tells the call apart: "icacls.exe", "netsh.exe delete", "netsh.exe add",
// "powershell.exe", "systemctl stop", "systemctl daemon-reload", ...

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sistema/instalacao_passos.h"

namespace voq::teste {

class MaquinaFalsa : public sistema::Maquina {
  public:
    bool eleva = true;
    std::string proprio = "C:\\Users\\ana\\Downloads\\voq-pelumo.exe";
    bool servicoExiste = false;
    int paraNaConsulta = 1;                       // servicoParado answers true from this query on (0: never)
    std::set<std::string> falhar;                 // labels whose call fails
    std::set<std::string> existentes;             // paths `existe` answers true for
    std::vector<std::string> chamadas;            // labels, in order
    std::map<std::string, std::string> escritos;  // path -> text of escreverArquivo
    std::vector<std::vector<std::string>> argumentos;  // of each tool run
    plataforma::ConfigServico config;
    std::vector<plataforma::ValorRegistro> valores;

    bool elevado() override { return eleva; }
    std::string programaProprio() override { return proprio; }
    Erro conectar() override { return chamar("conectar"); }
    void desconectar() override { chamadas.push_back("desconectar"); }
    bool abrirServico(const std::string&) override {
        chamadas.push_back("abrirServico");
        return servicoExiste;
    }
    void mandarParar() override { chamadas.push_back("mandarParar"); }
    bool servicoParado() override {
        chamadas.push_back("servicoParado");
        ++consultas_;
        return paraNaConsulta > 0 && consultas_ >= paraNaConsulta;
    }
    void esperar(std::chrono::milliseconds d) override {
        chamadas.push_back("esperar");
        esperado += d;
    }
    Erro criarServico(const plataforma::ConfigServico& c) override {
        config = c;
        return chamar("criarServico");
    }
    Erro definirRecuperacao(const plataforma::Recuperacao&) override { return chamar("definirRecuperacao"); }
    Erro iniciarServico() override { return chamar("iniciarServico"); }
    Erro apagarServico() override { return chamar("apagarServico"); }
    void fecharServico() override { chamadas.push_back("fecharServico"); }
    Resultado<plataforma::Execucao> executar(const std::string& programa,
                                             const std::vector<std::string>& args) override {
        std::string nome = programa.substr(programa.find_last_of("\\/") + 1);
        std::string rotulo = nome;
        if (nome == "netsh.exe") rotulo += " " + args.at(2);
        if (nome == "systemctl") rotulo += " " + args.at(0);
        chamadas.push_back(rotulo);
        argumentos.push_back(args);
        ferramentas.push_back(programa);
        if (falhar.count(rotulo))
            return plataforma::Execucao{false, "exit status 5", "\r\n  Acesso negado.\r\n"};
        return plataforma::Execucao{true, "", "feito"};
    }
    Erro criarPastas(const std::string&) override { return chamar("criarPastas"); }
    Erro protegerPasta(const std::string&) override { return chamar("protegerPasta"); }
    Erro copiar(const std::string&, const std::string&) override { return chamar("copiar"); }
    Erro porFfmpeg(const std::string&) override { return chamar("porFfmpeg"); }
    Erro escreverArquivo(const std::string& c, std::string_view conteudo) override {
        escritos[c] = std::string(conteudo);
        return chamar("escrever " + nome(c));
    }
    Erro apagarArquivo(const std::string& c) override { return chamar("apagar " + nome(c)); }
    bool existe(const std::string& c) override { return existentes.count(c) > 0; }
    Erro escreverRegistro(const std::string&, const std::vector<plataforma::ValorRegistro>& v) override {
        valores = v;
        return chamar("registro");
    }
    Erro apagarRegistro(const std::string&) override { return chamar("apagarRegistro"); }

    std::vector<std::string> ferramentas;  // full path of each tool run
    std::chrono::milliseconds esperado{0};

    int contar(const std::string& rotulo) const {
        int n = 0;
        for (auto& c : chamadas)
            n += c == rotulo;
        return n;
    }

  private:
    int consultas_ = 0;
    static std::string nome(const std::string& c) { return c.substr(c.find_last_of("\\/") + 1); }
    Erro chamar(const std::string& rotulo) {
        chamadas.push_back(rotulo);
        if (falhar.count(rotulo)) return Erro(rotulo + " falhou");
        return {};
    }
};

}  // namespace voq::teste
