// The page host on Windows: a top-level window with a WebView2 control, driven through the
// interfaces declared in webview2.h. The runtime is looked for through its client registration,
// the loader (WebView2Loader.dll) beside the program or in the system folder; a missing piece, or
// any failure while the environment and the controller are created, answers "no window".
//
// Creation is asynchronous in WebView2: novaJanela pumps the thread's messages until the
// controller's completion handler has reported, so that the caller gets a ready window or none.

#include <windows.h>
// after windows.h
#include <dwmapi.h>
#include <shlobj.h>

#include <atomic>
#include <map>
#include <string>
#include <type_traits>

#include "plataforma/janela.h"
#include "plataforma/sistema.h"
#include "plataforma/windows/biblioteca.h"
#include "plataforma/windows/janela_win.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"
#include "plataforma/windows/webview2.h"

namespace voq::plataforma {

namespace {

constexpr UINT kNoFio = WM_APP + 1;
constexpr UINT kTerminar = WM_APP + 2;
constexpr DWORD kEscuroTitulo = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr const wchar_t* kClasse = L"VOQPelumoVisor";

// One COM object with one interface: reference counting and QueryInterface for IUnknown and the
// handler's own identifier; Invoke goes to `f`.
template <class Interface, class Funcao, class... Args>
class Manipulador final : public Interface {
  public:
    Manipulador(const GUID& iid, Funcao f) : iid_(iid), f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** p) override {
        if (!p) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *p = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *p = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... a) override { return f_(a...); }

  private:
    std::atomic<ULONG> refs_{1};
    GUID iid_;
    Funcao f_;
};

// A new handler, with its first reference held by the caller.
template <class Interface, class... Args, class Funcao>
Com<Interface> manipulador(const GUID& iid, Funcao f) {
    return Com<Interface>(new Manipulador<Interface, Funcao, Args...>(iid, std::move(f)));
}

// The page host's top-level window; WM_DESTROY lets go of it when the system destroyed it first.
using JanelaWin = Posse<std::remove_pointer_t<HWND>, DestroyWindow>;

bool runtimeRegistrado() {
    const struct {
        HKEY raiz;
        REGSAM vista;
    } lugares[] = {
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_CURRENT_USER, 0}};
    for (const auto& l : lugares) {
        wchar_t versao[64] = {};
        DWORD tam = sizeof versao;
        if (RegGetValueW(l.raiz, wv2::kChaveRuntime, L"pv", RRF_RT_REG_SZ | l.vista, nullptr, versao, &tam) ==
                ERROR_SUCCESS &&
            versao[0] && std::wstring(versao) != L"0.0.0.0")
            return true;
    }
    return false;
}

wv2::CriarAmbiente criarAmbiente() {
    // Beside the program first, then the system folder; never the current folder or PATH.
    static HMODULE m = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return nullptr;
    return reinterpret_cast<wv2::CriarAmbiente>(
        reinterpret_cast<void*>(GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")));
}

std::wstring pastaDadosUsuario() {
    MemoriaCom<wchar_t> p;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, saida(p));
    std::wstring r;
    if (hr == S_OK && p) r = std::wstring(p.get()) + L"\\VOQ Pelumo";
    return r;
}

class VisorWin final : public Visor {
  public:
    explicit VisorWin(JanelaWin h) : h_(std::move(h)) {
        SetWindowLongPtrW(h_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    // The view, then the closed controller, then the window, which no longer reaches this object.
    ~VisorWin() override {
        vista_.reset();
        if (controle_) controle_->Close();
        controle_.reset();
        if (h_) SetWindowLongPtrW(h_.get(), GWLP_USERDATA, 0);
        h_.reset();
    }

    // Creates the environment and the controller, pumping messages until both have reported.
    bool iniciar(wv2::CriarAmbiente criar) {
        const std::wstring pasta = pastaDadosUsuario();
        bool pronto = false, falhou = false;
        {
            // The handlers are ours until this block ends; the runtime takes references of its own.
            const auto aoControle =
                manipulador<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                            wv2::ICoreWebView2Controller*>(
                    wv2::kIidControlePronto,
                    [this, &pronto, &falhou](HRESULT r, wv2::ICoreWebView2Controller* c) {
                        if (FAILED(r) || !c) {
                            falhou = true;
                            return S_OK;
                        }
                        const HRESULT v = c->get_CoreWebView2(saida(vista_));
                        if (FAILED(v) || !vista_) {
                            falhou = true;
                            return S_OK;
                        }
                        controle_ = emprestado(c);
                        pronto = true;
                        return S_OK;
                    });
            const auto aoAmbiente =
                manipulador<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                            wv2::ICoreWebView2Environment*>(
                    wv2::kIidAmbientePronto, [this, controlePronto = aoControle.get(), &falhou](
                                                 HRESULT r, wv2::ICoreWebView2Environment* e) {
                        if (FAILED(r) || !e ||
                            FAILED(e->CreateCoreWebView2Controller(h_.get(), controlePronto)))
                            falhou = true;
                        return S_OK;
                    });
            const HRESULT r =
                criar(nullptr, pasta.empty() ? nullptr : pasta.c_str(), nullptr, aoAmbiente.get());
            if (FAILED(r)) falhou = true;
            MSG m;
            while (!pronto && !falhou && GetMessageW(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
        if (!pronto) return false;
        ajustarControle();
        controle_->MoveFocus(0);
        const auto aoMensagem =
            manipulador<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                        wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
                wv2::kIidMensagem,
                [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* a) {
                    if (!a) return S_OK;
                    MemoriaCom<wchar_t> s;
                    const HRESULT hr = a->TryGetWebMessageAsString(saida(s));
                    if (SUCCEEDED(hr) && s) {
                        auto it = ligados_.find(paraUtf8(s.get()));
                        if (it != ligados_.end()) it->second();
                    }
                    return S_OK;
                });
        wv2::Token t{};
        vista_->add_WebMessageReceived(aoMensagem.get(), &t);
        return true;
    }

    void* nativa() override { return h_.get(); }

    void fixarTamanho(int largura, int altura) override { fixarTamanhoCliente(h_.get(), largura, altura); }

    void carregarTexto(const std::string& html) override {
        vista_->NavigateToString(paraUtf16(html).c_str());
    }
    void navegar(const std::string& url) override { vista_->Navigate(paraUtf16(url).c_str()); }

    void ligar(const std::string& nome, std::function<void()> f) override {
        ligados_[nome] = std::move(f);
        std::string limpo;
        for (char c : nome)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                limpo += c;
        const std::string js = "window[\"" + limpo +
                               "\"] = function () { window.chrome.webview.postMessage(\"" + limpo + "\"); };";
        const auto h =
            manipulador<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                        LPCWSTR>(wv2::kIidScriptGuardado, [](HRESULT, LPCWSTR) { return S_OK; });
        vista_->AddScriptToExecuteOnDocumentCreated(paraUtf16(js).c_str(), h.get());
    }

    void avaliar(const std::string& script) override {
        const auto h = manipulador<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
            wv2::kIidScriptPronto, [](HRESULT, LPCWSTR) { return S_OK; });
        vista_->ExecuteScript(paraUtf16(script).c_str(), h.get());
    }

    void noFio(std::function<void()> f) override {
        auto* p = new std::function<void()>(std::move(f));
        if (!PostMessageW(h_.get(), kNoFio, 0, reinterpret_cast<LPARAM>(p))) delete p;
    }

    void rodar() override {
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }

    void terminar() override { PostMessageW(h_.get(), kTerminar, 0, 0); }

    void ajustarControle() {
        if (!controle_) return;
        RECT r{};
        GetClientRect(h_.get(), &r);
        controle_->put_Bounds(r);
    }

    LRESULT tratar(HWND h, UINT msg, WPARAM w, LPARAM l) {
        switch (msg) {
            case WM_SIZE:
                ajustarControle();
                return 0;
            case WM_SETFOCUS:
                if (controle_) controle_->MoveFocus(0);
                return 0;
            case WM_MOVE:
                if (controle_) controle_->NotifyParentWindowPositionChanged();
                return 0;
            case kNoFio: {
                auto* f = reinterpret_cast<std::function<void()>*>(l);
                (*f)();
                delete f;
                return 0;
            }
            case kTerminar:
                PostQuitMessage(0);
                return 0;
            case WM_DESTROY:
                (void)h_.release();  // destroyed already
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }

    JanelaWin h_;

  private:
    Com<wv2::ICoreWebView2Controller> controle_;
    Com<wv2::ICoreWebView2> vista_;
    std::map<std::string, std::function<void()>> ligados_;
};

LRESULT CALLBACK procJanela(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* v = reinterpret_cast<VisorWin*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (v) return v->tratar(h, msg, w, l);
    if (msg == kNoFio) {
        delete reinterpret_cast<std::function<void()>*>(l);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

}  // namespace

unsigned dpiDoSistema() {
    static const auto f = funcaoDoSistema<UINT(WINAPI*)()>(L"user32.dll", "GetDpiForSystem");
    const unsigned d = f ? f() : 96;
    return d < 96 ? 96 : d;
}

unsigned dpiDaJanela(Visor& v) {
    return dpiDeJanela(static_cast<HWND>(v.nativa()));
}

unsigned dpiDeJanela(HWND h) {
    static const auto f = funcaoDoSistema<UINT(WINAPI*)(HWND)>(L"user32.dll", "GetDpiForWindow");
    const unsigned d = f && h ? f(h) : 96;
    return d < 96 ? 96 : d;
}

void fixarTamanhoCliente(HWND h, int largura, int altura) {
    // No resize border and no maximise box; the outer size from the client size at the window's
    // DPI, and the position kept.
    LONG_PTR estilo = GetWindowLongPtrW(h, GWL_STYLE);
    estilo &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    SetWindowLongPtrW(h, GWL_STYLE, estilo);
    RECT r{0, 0, largura, altura};
    static const auto ajustar = funcaoDoSistema<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>(
        L"user32.dll", "AdjustWindowRectExForDpi");
    const DWORD ex = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE));
    if (!ajustar || !ajustar(&r, static_cast<DWORD>(estilo), FALSE, ex, dpiDeJanela(h)))
        AdjustWindowRectEx(&r, static_cast<DWORD>(estilo), FALSE, ex);
    SetWindowPos(h, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

HWND criarJanelaNativa(const std::string& titulo, int largura, int altura, WNDPROC proc) {
    const HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = proc ? proc : procJanela;
    c.hInstance = inst;
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The class owns its background brush once registered; a repeated registration fails and
    // leaves the brush to be deleted here.
    ObjetoGdi<HBRUSH> fundo{CreateSolidBrush(RGB(11, 15, 31))};
    c.hbrBackground = fundo.get();
    c.hIcon = static_cast<HICON>(
        LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    c.hIconSm =
        static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                      GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    const wchar_t* classe = proc ? L"VOQPelumoTeste" : kClasse;
    c.lpszClassName = classe;
    if (RegisterClassExW(&c)) (void)fundo.release();  // a second registration fails harmlessly

    const DWORD estilo = WS_OVERLAPPEDWINDOW;
    RECT r{0, 0, largura, altura};
    AdjustWindowRectEx(&r, estilo, FALSE, 0);
    const int l = r.right - r.left, a = r.bottom - r.top;
    // Centred on the work area of the primary monitor.
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int x = area.left + (area.right - area.left - l) / 2,
              y = area.top + (area.bottom - area.top - a) / 2;
    HWND h = CreateWindowExW(0, classe, paraUtf16(titulo).c_str(), estilo, x, y, l, a, nullptr, nullptr, inst,
                             nullptr);
    if (!h) return nullptr;
    // Client size again at the window's own DPI (the outer size above used the system's).
    RECT cli{0, 0, largura, altura};
    static const auto ajustar = funcaoDoSistema<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>(
        L"user32.dll", "AdjustWindowRectExForDpi");
    if (ajustar && ajustar(&cli, estilo, FALSE, 0, dpiDeJanela(h)))
        SetWindowPos(h, nullptr, 0, 0, cli.right - cli.left, cli.bottom - cli.top, SWP_NOMOVE | SWP_NOZORDER);
    static const auto dwm = funcaoDoSistema<HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD)>(
        L"dwmapi.dll", "DwmSetWindowAttribute");
    const DWORD sim = 1;
    if (dwm) dwm(h, kEscuroTitulo, &sim, sizeof sim);
    return h;
}

std::unique_ptr<Visor> novaJanela(const std::string& titulo, int largura, int altura) {
    // 1. All window work of the process happens on this thread; per-monitor awareness (v2).
    tornarCienteDpi();
    // 2. The size at the system's DPI.
    const unsigned dpi = dpiDoSistema();
    const int l = static_cast<int>(static_cast<long long>(largura) * dpi / 96);
    const int a = static_cast<int>(static_cast<long long>(altura) * dpi / 96);
    // The page control needs its runtime and its loader; without either there is no window.
    if (!runtimeRegistrado()) return nullptr;
    const wv2::CriarAmbiente criar = criarAmbiente();
    if (!criar) return nullptr;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return nullptr;
    JanelaWin janela(criarJanelaNativa(titulo, l, a, nullptr));
    if (!janela) return nullptr;
    const HWND h = janela.get();
    auto v = std::make_unique<VisorWin>(std::move(janela));
    ShowWindow(h, SW_SHOWNORMAL);
    UpdateWindow(h);
    if (!v->iniciar(criar)) return nullptr;  // the window goes with v
    SetForegroundWindow(h);
    return v;
}

}  // namespace voq::plataforma
