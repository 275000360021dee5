#pragma once
// A group of threads that are joined together (a session's task group).

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comum/log.h"

namespace voq {

class Grupo {
  public:
    Grupo() = default;
    Grupo(const Grupo&) = delete;
    Grupo& operator=(const Grupo&) = delete;
    ~Grupo() { esperar(); }

    // Starts `f` in a thread of the group. What it throws is logged under `tarefa` and ends only
    // that task, never the process.
    void iniciar(std::function<void()> f, std::string tarefa = "tarefa") {
        std::lock_guard l(mu_);
        fios_.emplace_back([f = std::move(f), tarefa = std::move(tarefa)] { protegido(tarefa, f); });
    }

    // Joins every thread started so far, also those started while waiting.
    void esperar() {
        for (;;) {
            std::vector<std::thread> fios;
            {
                std::lock_guard l(mu_);
                fios.swap(fios_);
            }
            if (fios.empty()) return;
            for (auto& f : fios)
                if (f.joinable()) f.join();
        }
    }

  private:
    std::mutex mu_;
    std::vector<std::thread> fios_;  // guarded by mu_
};

// Runs `f` when the scope is left, on every way out.
template <class F>
class AoSair {
  public:
    explicit AoSair(F f) : f_(std::move(f)) {}
    AoSair(const AoSair&) = delete;
    AoSair& operator=(const AoSair&) = delete;
    ~AoSair() { f_(); }

  private:
    F f_;
};
template <class F>
AoSair(F) -> AoSair<F>;

}  // namespace voq
