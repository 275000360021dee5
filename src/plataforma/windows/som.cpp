// WASAPI backend of the capture client (loopback of the default render endpoint, through COM) and
// the child program fed through its standard input.

#include "plataforma/som.h"

#include <windows.h>
// after windows.h
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <mutex>

#include "plataforma/windows/filho.h"
#include "plataforma/windows/posse_win.h"
#include "plataforma/windows/texto.h"

namespace voq::plataforma {

namespace {

// --- errors -------------------------------------------------------------------------------------

// "Chamada: 0x88890008" plus the system's text where it has one (the AUDCLNT_E_ codes have none).
Erro erroCom(const char* chamada, HRESULT hr) {
    char hexa[16];
    std::snprintf(hexa, sizeof hexa, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string texto = textoDoSistema(static_cast<DWORD>(hr));
    return Erro(std::string(chamada) + ": " + hexa + (texto.empty() ? "" : " " + texto));
}

// --- capture ------------------------------------------------------------------------------------

constexpr DWORD kLoopback = 0x00020000;             // AUDCLNT_STREAMFLAGS_LOOPBACK
constexpr DWORD kQualidadePadrao = 0x08000000;      // AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY
constexpr DWORD kConverterPcm = 0x80000000;         // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM
constexpr REFERENCE_TIME kDuracaoBuffer = 2000000;  // 200 ms in 100 ns units
constexpr DWORD kSilencioso = 0x2;                  // AUDCLNT_BUFFERFLAGS_SILENT

// The default endpoint's identifier; the device is released at once unless `manter` takes it.
Resultado<std::string> idDoPadrao(IMMDeviceEnumerator* e, EDataFlow fluxo, Com<IMMDevice>* manter = nullptr) {
    Com<IMMDevice> d;
    HRESULT hr = e->GetDefaultAudioEndpoint(fluxo, eConsole, saida(d));
    if (FAILED(hr)) return erroCom("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
    MemoriaCom<wchar_t> id;
    hr = d->GetId(saida(id));
    if (FAILED(hr)) return erroCom("IMMDevice::GetId", hr);
    std::string r = paraUtf8(id.get());
    if (manter) *manter = std::move(d);
    return r;
}

// CoInitializeEx's balance on the thread that made it: declared before the interfaces it serves,
// it ends after them.
struct Apartamento {
    bool iniciado = false;
    Apartamento() = default;
    Apartamento(const Apartamento&) = delete;
    Apartamento& operator=(const Apartamento&) = delete;
    ~Apartamento() {
        if (iniciado) CoUninitialize();
    }
};

class CapturaWasapi final : public Captura {
  public:
    explicit CapturaWasapi(Origem origem) : fluxo_(origem == Origem::somDoSistema ? eRender : eCapture) {}
    // The interfaces go in reverse order (captura_ first), then the apartment.
    ~CapturaWasapi() override { parar(); }

    Erro abrir() {
        // 1. COM on this thread; S_FALSE (already initialised here) counts, and is balanced too.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) return erroCom("CoInitializeEx", hr);
        com_.iniciado = true;
        // 2.
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              __uuidof(IMMDeviceEnumerator), saida(enumerador_));
        if (FAILED(hr)) return erroCom("CoCreateInstance MMDeviceEnumerator", hr);
        // 3.
        auto id = idDoPadrao(enumerador_.get(), fluxo_, &dispositivo_);
        if (!id) return id.erro();
        id_ = *id;
        // 4.
        hr = dispositivo_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, saida(cliente_));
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
        hr = cliente_->GetService(__uuidof(IAudioCaptureClient), saida(captura_));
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
        (void)devolver();  // stopping: the packet still held is dropped either way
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

    Resultado<std::string> idPadrao() override { return idDoPadrao(enumerador_.get(), fluxo_); }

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
    Apartamento com_;
    Com<IMMDeviceEnumerator> enumerador_;
    Com<IMMDevice> dispositivo_;
    Com<IAudioClient> cliente_;
    Com<IAudioCaptureClient> captura_;
    bool rodando_ = false;
    UINT32 emMaos_ = 0;  // frames of a packet not yet released
    std::string id_;
};

// --- child with a writable standard input --------------------------------------------------------

class FilhoWindows final : public FilhoComEntrada {
  public:
    FilhoWindows(Handle processo, Handle escrita) : h_(std::move(processo)), escrita_(std::move(escrita)) {}
    ~FilhoWindows() override { matar(); }

    Erro escrever(std::span<const uint8_t> dados) override {
        size_t feito = 0;
        while (feito < dados.size()) {
            DWORD n = 0;
            const DWORD pedir = static_cast<DWORD>(std::min<size_t>(dados.size() - feito, 1 << 20));
            if (!WriteFile(escrita_.get(), dados.data() + feito, pedir, &n, nullptr))
                return erroDoSistema("WriteFile");
            feito += n;
        }
        return {};
    }

    void interromper() override {
        std::lock_guard l(mu_);
        // The handle stays open until matar, so it names our child even after it ended.
        if (h_) TerminateProcess(h_.get(), 1);
    }

    void matar() override {
        {
            std::lock_guard l(mu_);
            if (morto_) return;
            morto_ = true;
        }
        escrita_.reset();
        interromper();
        WaitForSingleObject(h_.get(), INFINITE);
        std::lock_guard l(mu_);
        h_.reset();
    }

  private:
    Handle h_;  // guarded by mu_ against interromper from another thread
    Handle escrita_;
    std::mutex mu_;
    bool morto_ = false;  // guarded by mu_
};

}  // namespace

Resultado<std::unique_ptr<Captura>> abrirCaptura(Origem origem) {
    auto c = std::make_unique<CapturaWasapi>(origem);
    if (Erro e = c->abrir()) return e;
    return std::unique_ptr<Captura>(std::move(c));
}

Resultado<std::unique_ptr<FilhoComEntrada>> abrirComEntrada(const std::string& programa,
                                                            const std::vector<std::string>& argumentos) {
    // The pipe's read end becomes the child's input: once the child ends, our writes fail
    // instead of blocking.
    OpcoesDoFilho opcoes;
    opcoes.cano = Cano::entrada;
    opcoes.tamanhoCano = 65536;
    opcoes.esconder = true;
    auto filho = criarFilho(programa, argumentos, opcoes);
    if (!filho) return filho.erro();
    return std::unique_ptr<FilhoComEntrada>(
        std::make_unique<FilhoWindows>(std::move(filho->processo), std::move(filho->cano)));
}

}  // namespace voq::plataforma
