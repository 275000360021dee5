// WASAPI backend of the capture client (loopback of the default render endpoint, through COM) and
// the child program fed through its standard input.

#include "plataforma/som.h"

#include <windows.h>
// after windows.h
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <mutex>

#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

// --- errors -------------------------------------------------------------------------------------

std::string textoDoSistema(DWORD codigo) {
    wchar_t* texto = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        codigo, 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
    std::wstring w = n && texto ? std::wstring(texto, n) : L"";
    if (texto) LocalFree(texto);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return paraUtf8(w);
}

// "Chamada: 0x88890008" plus the system's text where it has one (the AUDCLNT_E_ codes have none).
Erro erroCom(const char* chamada, HRESULT hr) {
    char hexa[16];
    std::snprintf(hexa, sizeof hexa, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string texto = textoDoSistema(static_cast<DWORD>(hr));
    return Erro(std::string(chamada) + ": " + hexa + (texto.empty() ? "" : " " + texto));
}

Erro erroDoSistema(const char* chamada, DWORD codigo = GetLastError()) {
    const std::string texto = textoDoSistema(codigo);
    return Erro(std::string(chamada) + ": " + (texto.empty() ? "erro " + std::to_string(codigo) : texto));
}

// --- capture ------------------------------------------------------------------------------------

constexpr DWORD kLoopback = 0x00020000;             // AUDCLNT_STREAMFLAGS_LOOPBACK
constexpr DWORD kQualidadePadrao = 0x08000000;      // AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY
constexpr DWORD kConverterPcm = 0x80000000;         // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM
constexpr REFERENCE_TIME kDuracaoBuffer = 2000000;  // 200 ms in 100 ns units
constexpr DWORD kSilencioso = 0x2;                  // AUDCLNT_BUFFERFLAGS_SILENT

template <class T>
void soltar(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The default endpoint's identifier; the device is released at once unless `manter` takes it.
Resultado<std::string> idDoPadrao(IMMDeviceEnumerator* e, EDataFlow fluxo, IMMDevice** manter = nullptr) {
    IMMDevice* d = nullptr;
    HRESULT hr = e->GetDefaultAudioEndpoint(fluxo, eConsole, &d);
    if (FAILED(hr)) return erroCom("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
    LPWSTR id = nullptr;
    hr = d->GetId(&id);
    if (FAILED(hr)) {
        d->Release();
        return erroCom("IMMDevice::GetId", hr);
    }
    std::string r = paraUtf8(id);
    CoTaskMemFree(id);
    if (manter)
        *manter = d;
    else
        d->Release();
    return r;
}

class CapturaWasapi final : public Captura {
  public:
    explicit CapturaWasapi(Origem origem) : fluxo_(origem == Origem::somDoSistema ? eRender : eCapture) {}
    ~CapturaWasapi() override {
        parar();
        soltar(captura_);
        soltar(cliente_);
        soltar(dispositivo_);
        soltar(enumerador_);
        if (com_) CoUninitialize();
    }

    Erro abrir() {
        // 1. COM on this thread; S_FALSE (already initialised here) counts, and is balanced too.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) return erroCom("CoInitializeEx", hr);
        com_ = true;
        // 2.
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerador_));
        if (FAILED(hr)) return erroCom("CoCreateInstance MMDeviceEnumerator", hr);
        // 3.
        auto id = idDoPadrao(enumerador_, fluxo_, &dispositivo_);
        if (!id) return id.erro();
        id_ = *id;
        // 4.
        hr = dispositivo_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(&cliente_));
        if (FAILED(hr)) return erroCom("IMMDevice::Activate", hr);
        // 5. The engine converts its mix to this format for us.
        WAVEFORMATEX formato{};
        formato.wFormatTag = WAVE_FORMAT_PCM;
        formato.nChannels = 2;
        formato.nSamplesPerSec = 48000;
        formato.nAvgBytesPerSec = 192000;
        formato.nBlockAlign = 4;
        formato.wBitsPerSample = 16;
        formato.cbSize = 0;
        const DWORD flags = kConverterPcm | kQualidadePadrao | (fluxo_ == eRender ? kLoopback : 0);
        hr = cliente_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kDuracaoBuffer, 0, &formato, nullptr);
        if (FAILED(hr)) return erroCom("IAudioClient::Initialize", hr);
        // 6.
        hr = cliente_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&captura_));
        if (FAILED(hr)) return erroCom("IAudioClient::GetService", hr);
        return {};
    }

    const std::string& id() const override { return id_; }

    Erro iniciar() override {
        const HRESULT hr = cliente_->Start();
        if (FAILED(hr)) return erroCom("IAudioClient::Start", hr);
        rodando_ = true;
        return {};
    }

    void parar() override {
        devolver();
        if (rodando_) cliente_->Stop();
        rodando_ = false;
    }

    Resultado<Bloco> proximo() override {
        if (Erro e = devolver()) return e;
        UINT32 tamanho = 0;
        HRESULT hr = captura_->GetNextPacketSize(&tamanho);
        if (FAILED(hr)) return erroCom("IAudioCaptureClient::GetNextPacketSize", hr);
        if (tamanho == 0) return Bloco{};
        BYTE* dados = nullptr;
        UINT32 quadros = 0;
        DWORD flags = 0;
        hr = captura_->GetBuffer(&dados, &quadros, &flags, nullptr, nullptr);
        if (FAILED(hr)) return erroCom("IAudioCaptureClient::GetBuffer", hr);
        if (hr == AUDCLNT_S_BUFFER_EMPTY || quadros == 0) return Bloco{};
        emMaos_ = quadros;
        return Bloco{dados, quadros, (flags & kSilencioso) != 0};
    }

    Resultado<std::string> idPadrao() override { return idDoPadrao(enumerador_, fluxo_); }

  private:
    // Gives the packet of the last proximo back.
    Erro devolver() {
        if (emMaos_ == 0) return {};
        const HRESULT hr = captura_->ReleaseBuffer(emMaos_);
        emMaos_ = 0;
        if (FAILED(hr)) return erroCom("IAudioCaptureClient::ReleaseBuffer", hr);
        return {};
    }

    const EDataFlow fluxo_;
    bool com_ = false;
    IMMDeviceEnumerator* enumerador_ = nullptr;
    IMMDevice* dispositivo_ = nullptr;
    IAudioClient* cliente_ = nullptr;
    IAudioCaptureClient* captura_ = nullptr;
    bool rodando_ = false;
    UINT32 emMaos_ = 0;  // frames of a packet not yet released
    std::string id_;
};

// --- child with a writable standard input --------------------------------------------------------

// The standard rules that CommandLineToArgvW and the C runtime read back: an argument with a blank,
// a tab or a quote (or an empty one) is quoted; inside quotes, backslashes are doubled only where
// they precede a quote, and a quote is escaped with one more backslash.
void citar(std::wstring& linha, const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) {
        linha += a;
        return;
    }
    linha += L'"';
    size_t barras = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++barras;
        } else if (c == L'"') {
            linha.append(barras * 2 + 1, L'\\');
            linha += L'"';
            barras = 0;
        } else {
            linha.append(barras, L'\\');
            linha += c;
            barras = 0;
        }
    }
    linha.append(barras * 2, L'\\');
    linha += L'"';
}

class FilhoWindows final : public FilhoComEntrada {
  public:
    FilhoWindows(HANDLE processo, HANDLE escrita) : h_(processo), escrita_(escrita) {}
    ~FilhoWindows() override { matar(); }

    Erro escrever(std::span<const uint8_t> dados) override {
        size_t feito = 0;
        while (feito < dados.size()) {
            DWORD n = 0;
            const DWORD pedir = static_cast<DWORD>(std::min<size_t>(dados.size() - feito, 1 << 20));
            if (!WriteFile(escrita_, dados.data() + feito, pedir, &n, nullptr))
                return erroDoSistema("WriteFile");
            feito += n;
        }
        return {};
    }

    void interromper() override {
        std::lock_guard l(mu_);
        // The handle stays open until matar, so it names our child even after it ended.
        if (h_) TerminateProcess(h_, 1);
    }

    void matar() override {
        {
            std::lock_guard l(mu_);
            if (morto_) return;
            morto_ = true;
        }
        CloseHandle(escrita_);
        escrita_ = nullptr;
        interromper();
        WaitForSingleObject(h_, INFINITE);
        std::lock_guard l(mu_);
        CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_;  // guarded by mu_ against interromper from another thread
    HANDLE escrita_;
    std::mutex mu_;
    bool morto_ = false;  // guarded by mu_
};

// What abrirComEntrada makes before the child exists, freed on every way out.
struct Recursos {
    HANDLE nulo = INVALID_HANDLE_VALUE;
    HANDLE ler = nullptr, escrever = nullptr;
    std::vector<unsigned char> lista;
    bool listaPronta = false;
    ~Recursos() {
        if (listaPronta)
            DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(lista.data()));
        if (nulo != INVALID_HANDLE_VALUE) CloseHandle(nulo);
        if (ler) CloseHandle(ler);
        if (escrever) CloseHandle(escrever);
    }
};

}  // namespace

Resultado<std::unique_ptr<Captura>> abrirCaptura(Origem origem) {
    auto c = std::make_unique<CapturaWasapi>(origem);
    if (Erro e = c->abrir()) return e;
    return std::unique_ptr<Captura>(std::move(c));
}

Resultado<std::unique_ptr<FilhoComEntrada>> abrirComEntrada(const std::string& programa,
                                                            const std::vector<std::string>& argumentos) {
    Recursos r;
    // The null device for the child's output and error, a pipe for its input: the read end and
    // the null device are the only handles it may inherit.
    r.nulo = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (r.nulo == INVALID_HANDLE_VALUE) return erroDoSistema("CreateFile NUL");
    if (!CreatePipe(&r.ler, &r.escrever, nullptr, 65536)) return erroDoSistema("CreatePipe");
    if (!SetHandleInformation(r.nulo, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");
    if (!SetHandleInformation(r.ler, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return erroDoSistema("SetHandleInformation");

    SIZE_T tam = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
    r.lista.resize(tam);
    auto lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.lista.data());
    if (!InitializeProcThreadAttributeList(lista, 1, 0, &tam))
        return erroDoSistema("InitializeProcThreadAttributeList");
    r.listaPronta = true;
    HANDLE herdados[2] = {r.nulo, r.ler};
    if (!UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados, sizeof herdados,
                                   nullptr, nullptr))
        return erroDoSistema("UpdateProcThreadAttribute");

    std::wstring linha;
    citar(linha, paraUtf16(programa));
    for (const std::string& a : argumentos) {
        linha += L' ';
        citar(linha, paraUtf16(a));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = r.ler;
    si.StartupInfo.hStdOutput = r.nulo;
    si.StartupInfo.hStdError = r.nulo;
    si.lpAttributeList = lista;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, linha.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                        &pi))
        return erroDoSistema("CreateProcess");
    CloseHandle(pi.hThread);
    // Only the child holds the read end now: once it ends, our writes fail instead of blocking.
    HANDLE escrita = r.escrever;
    r.escrever = nullptr;
    return std::unique_ptr<FilhoComEntrada>(std::make_unique<FilhoWindows>(pi.hProcess, escrita));
}

}  // namespace voq::plataforma
