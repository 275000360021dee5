#pragma once
// Ownership of a C handle: a unique_ptr whose deleter is the library's own release call.
//
//   Posse<GstElement, gst_object_unref> e{gst_element_factory_make("fakesink", nullptr)};
//   Posse<char, g_free> texto{gst_caps_to_string(caps)};
//   Posse<IAudioClient, &IAudioClient::Release> cliente;   // a COM object: its member Release
//   Posse<Display, XCloseDisplay> d{XOpenDisplay(nullptr)};
//
// The release call gets the handle as its one argument (or as the object, for a member
// function); whatever it returns is dropped. A null handle is never released. Take the address
// of an out-parameter with `saida(p)` to let a C call fill it in.

#include <functional>
#include <memory>
#include <type_traits>

namespace voq {

template <class T, auto Liberar>
struct Liberador {
    void operator()(T* p) const noexcept {
        if (p) (void)std::invoke(Liberar, p);
    }
};

template <class T, auto Liberar>
using Posse = std::unique_ptr<T, Liberador<T, Liberar>>;

// For C calls that hand a new handle back through a T** argument: releases what `p` holds, then
// gives a place the call writes into; `p` owns what it wrote once the full expression ends.
template <class T, class D>
class Saida {
  public:
    explicit Saida(std::unique_ptr<T, D>& p) : p_(p) { p_.reset(); }
    Saida(const Saida&) = delete;
    Saida& operator=(const Saida&) = delete;
    ~Saida() { p_.reset(cru_); }
    operator T**() noexcept { return &cru_; }
    // For calls typed `void**` (COM's QueryInterface and activation calls). A `void` handle (a
    // Windows HANDLE) has that one already.
    operator void**() noexcept requires(!std::is_void_v<T>) { return reinterpret_cast<void**>(&cru_); }

  private:
    std::unique_ptr<T, D>& p_;
    T* cru_ = nullptr;
};

template <class T, class D>
Saida<T, D> saida(std::unique_ptr<T, D>& p) {
    return Saida<T, D>(p);
}

}  // namespace voq
