#pragma once
// Error values: every failure is returned to the caller, never thrown across module borders.

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace voq {

// An error, or none. `if (erro)` is true when something failed; the text is what reaches a person
// or the log, so it is kept exactly as the module that made it wrote it.
class [[nodiscard]] Erro {
  public:
    Erro() = default;
    explicit Erro(std::string texto) : falhou_(true), texto_(std::move(texto)) {}

    explicit operator bool() const { return falhou_; }
    bool falhou() const { return falhou_; }
    const std::string& texto() const { return texto_; }

    // The same failure with a fixed prefix, e.g. "digital recusada: " + reason.
    Erro comPrefixo(const std::string& prefixo) const { return falhou_ ? Erro(prefixo + texto_) : *this; }

    friend bool operator==(const Erro& a, const Erro& b) {
        return a.falhou_ == b.falhou_ && a.texto_ == b.texto_;
    }

  private:
    bool falhou_ = false;
    std::string texto_;
};

// The text of an exception that a library threw (Boost.System, std::filesystem, nlohmann-json,
// std::bad_alloc, ...), for a task that turns it into an error at its border instead of letting it
// end the process.
inline std::string textoDaExcecao(std::exception_ptr e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "sem memória";
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "exceção desconhecida";
    }
}

// The exception being handled (inside a catch block) or `e`, as an Erro.
inline Erro erroDaExcecao(std::exception_ptr e = std::current_exception()) {
    return Erro(textoDaExcecao(e));
}

// A value or an error.
template <class T>
class [[nodiscard]] Resultado {
  public:
    Resultado(T valor) : v_(std::move(valor)) {}
    Resultado(Erro erro) : v_(std::move(erro)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& valor() & { return std::get<0>(v_); }
    const T& valor() const& { return std::get<0>(v_); }
    T&& valor() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return valor(); }
    const T& operator*() const& { return valor(); }

    // The error; an empty Erro when there is a value.
    Erro erro() const { return ok() ? Erro() : std::get<1>(v_); }

  private:
    std::variant<T, Erro> v_;
};

}  // namespace voq
