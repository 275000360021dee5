#pragma once
// A group of threads that are joined together (a session's task group), and a scope guard.

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comum/contexto.h"
#include "comum/log.h"

namespace voq {

// Every thread the program starts belongs to a group, and the group's owner joins it before it
// goes away. A task's function (with what it captured) is destroyed by whoever joins the task,
// never by the task's own thread: dropping the last reference to the group's owner on one of its
// own threads would make the owner join the thread it runs on. Finished tasks are joined (reaped)
// each time a task starts, so a group fed many short tasks keeps only the running ones.
//
// Rules: the group's own tasks may start siblings, but never wait for the group (`esperar`,
// `esperarAte`, `encerrar`) nor destroy it.
class Grupo {
  public:
    Grupo() = default;
    Grupo(const Grupo&) = delete;
    Grupo& operator=(const Grupo&) = delete;
    ~Grupo() { encerrar(); }

    // Starts `f` in a thread of the group. What it throws is logged under `tarefa` and ends only
    // that task, never the process. Once the group is closed `f` is not run and the answer is
    // false.
    bool iniciar(std::function<void()> f, std::string tarefa = "tarefa") {
        std::list<Fio> prontos;
        std::exception_ptr falha;
        {
            std::lock_guard l(mu_);
            if (fechado_) return false;
            colherProntos(prontos);
            auto& fio = fios_.emplace_back();
            fio.tarefa = std::move(tarefa);
            fio.f = std::move(f);
            try {
                fio.t = std::thread([this, p = &fio] {
                    protegido(p->tarefa, p->f);
                    std::lock_guard fim(mu_);
                    p->acabou = true;
                    cv_.notify_all();
                });
            } catch (...) {
                // No thread to be had (the process is out of threads or memory): the node goes,
                // and the caller gets the exception as before.
                prontos.splice(prontos.end(), fios_, std::prev(fios_.end()));
                falha = std::current_exception();
            }
        }
        juntar(prontos);
        if (falha) std::rethrow_exception(falha);
        return true;
    }

    // Joins every thread started so far, also those started while waiting.
    void esperar() {
        for (;;) {
            std::list<Fio> fios;
            {
                std::lock_guard l(mu_);
                fios.swap(fios_);
            }
            if (fios.empty()) return;
            juntar(fios);
        }
    }

    // Waits until every task (also those started meanwhile) has ended or `ate` has passed, and
    // joins the ended ones. Gives the names of the tasks still running; empty when all ended.
    std::vector<std::string> esperarAte(Prazo ate) {
        std::list<Fio> prontos;
        std::vector<std::string> restantes;
        {
            std::unique_lock l(mu_);
            cv_.wait_until(l, ate, [&] {
                for (const Fio& f : fios_)
                    if (!f.acabou) return false;
                return true;
            });
            colherProntos(prontos);
            for (const Fio& f : fios_)
                restantes.push_back(f.tarefa);
        }
        juntar(prontos);
        return restantes;
    }

    // No task starts from now on; those already started run to their end.
    void fechar() {
        std::lock_guard l(mu_);
        fechado_ = true;
    }

    // Closes the group and joins every thread.
    void encerrar() {
        fechar();
        esperar();
    }

    // Threads the group still holds: the running ones and the ended ones not yet joined.
    size_t tamanho() const {
        std::lock_guard l(mu_);
        return fios_.size();
    }

  private:
    struct Fio {
        std::string tarefa;
        std::function<void()> f;
        std::thread t;
        bool acabou = false;  // guarded by Grupo::mu_
    };

    // Under mu_: moves the ended tasks to `prontos`.
    void colherProntos(std::list<Fio>& prontos) {
        for (auto it = fios_.begin(); it != fios_.end();) {
            auto prox = std::next(it);
            if (it->acabou) prontos.splice(prontos.end(), fios_, it);
            it = prox;
        }
    }

    // Without mu_: joins the threads, then lets their functions go on this thread.
    static void juntar(std::list<Fio>& fios) {
        for (Fio& f : fios)
            if (f.t.joinable()) f.t.join();
        fios.clear();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::list<Fio> fios_;   // guarded by mu_; std::list keeps each task's node where its thread sees it
    bool fechado_ = false;  // guarded by mu_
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
