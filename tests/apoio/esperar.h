#pragma once
// Waiting for what another thread or process does. The limit only keeps a broken run from
// hanging; nothing here measures speed.

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace voq::teste {

namespace detalhe {
inline bool chegou(const std::string& s) {
    return !s.empty();
}
template <class T>
bool chegou(const T& v) {
    return static_cast<bool>(v);
}
}  // namespace detalhe

// Calls `f` every `passo` until what it returns has come (true, a handle or pointer that is not
// null, a text that is not empty) or `limite` passes; the result is its last value.
template <class F>
auto esperarValor(F&& f, std::chrono::milliseconds limite = std::chrono::seconds(10),
                  std::chrono::milliseconds passo = std::chrono::milliseconds(5)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
        auto v = f();
        if (detalhe::chegou(v) || std::chrono::steady_clock::now() > fim) return v;
        std::this_thread::sleep_for(passo);
    }
}

// Polls `cond` every `passo` until it holds or `limite` passes; the result is its last value.
template <class F>
bool esperarQue(F&& cond, std::chrono::milliseconds limite = std::chrono::seconds(10),
                std::chrono::milliseconds passo = std::chrono::milliseconds(5)) {
    return static_cast<bool>(esperarValor([&] { return static_cast<bool>(cond()); }, limite, passo));
}

}  // namespace voq::teste
