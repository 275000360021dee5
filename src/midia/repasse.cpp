#include "midia/repasse.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cmath>

namespace voq::midia {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kBufferRecepcao = 4194304;
constexpr auto kEsperaEsvaziar = std::chrono::milliseconds(5);
// esvaziar reads on past its 5 ms while datagrams are still queued, so that nothing of the stopped
// process survives it; this bound keeps a stranger flooding the port from holding it forever.
constexpr int kMaxDescartes = 65536;

uint16_t ler16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t ler32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void gravar16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void gravar32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}  // namespace

// The socket and the event loop its waits run on; private to this relay's reading task.
struct repasse::Socket {
    asio::io_context io;
    udp::socket s{io};
};

bool pareceRtp(std::span<const uint8_t> p) {
    if (p.size() < 12) return false;
    size_t fim = p.size();
    size_t n = 12 + 4 * size_t(p[0] & 0x0F);  // CSRC list
    if (n > fim) return false;
    if (p[0] & 0x10) {  // header extension: 4 bytes, then its length in 32-bit words
        if (n + 4 > fim) return false;
        n += 4 + 4 * size_t(ler16(&p[n + 2]));
        if (n > fim) return false;
    }
    if (p[0] & 0x20) {  // padding: the last byte counts the padding bytes, itself included
        const size_t enchimento = p[fim - 1];
        if (enchimento == 0 || enchimento > fim - n) return false;
    }
    return true;
}

repasse::repasse(std::unique_ptr<Socket> con, std::shared_ptr<Saida> trilha, double relogio)
    : con_(std::move(con)),
      trilha_(std::move(trilha)),
      relogio_(relogio),
      agora_([] { return Clock::now(); }) {}

repasse::~repasse() {
    fechar();
}

Resultado<std::unique_ptr<repasse>> novoRepasse(std::shared_ptr<Saida> trilha, double relogio) {
    auto con = std::make_unique<repasse::Socket>();
    boost::system::error_code ec;
    con->s.open(udp::v4(), ec);
    if (!ec) con->s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) con->s.non_blocking(true, ec);
    if (ec) return Erro("listen udp4 127.0.0.1:0: " + ec.message());
    boost::system::error_code ignorado;
    con->s.set_option(asio::socket_base::receive_buffer_size(kBufferRecepcao), ignorado);
    return std::unique_ptr<repasse>(new repasse(std::move(con), std::move(trilha), relogio));
}

Resultado<OrigemRtp> repasse::novaOrigem() {
    // Two ports the system reports free, let go again just before the encoder binds them. A
    // process that grabs one in between makes the encoder fail to start; it never gets its
    // packets relayed unless it sends from exactly the port chosen here. The probes live on the
    // relay's own event loop: nothing here may throw, also when descriptors have run out.
    udp::socket a(con_->io), b(con_->io);
    boost::system::error_code ec;
    const udp::endpoint qualquer(asio::ip::address_v4::loopback(), 0);
    a.open(udp::v4(), ec);
    if (!ec) a.bind(qualquer, ec);
    if (!ec) b.open(udp::v4(), ec);
    if (!ec) b.bind(qualquer, ec);
    OrigemRtp o;
    if (!ec) o.rtp = a.local_endpoint(ec).port();
    if (!ec) o.rtcp = b.local_endpoint(ec).port();
    if (ec) return Erro("listen udp4 127.0.0.1:0: " + ec.message());
    origem_.store(o.rtp);
    return o;
}

int repasse::porta() const {
    boost::system::error_code ec;
    const auto e = con_->s.local_endpoint(ec);
    return ec ? 0 : e.port();
}

void repasse::fechar() {
    if (!con_) return;
    boost::system::error_code ec;
    con_->s.close(ec);
}

Erro repasse::ler(std::span<uint8_t> buf, Clock::time_point ate, size_t& n) {
    for (;;) {
        // The socket is non-blocking: a queued datagram costs one receive call and no wait.
        boost::system::error_code ec;
        udp::endpoint de;
        n = con_->s.receive_from(asio::buffer(buf.data(), buf.size()), de, 0, ec);
        if (!ec) {
            // Only the encoder's own socket: anything else is read past, within the same wait.
            const int origem = origem_.load();
            if (origem != 0 && de.port() == origem && de.address() == asio::ip::address_v4::loopback())
                return {};
            if (Clock::now() >= ate) return Erro(kTempoEsgotado);
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) return Erro(ec.message());
        if (Clock::now() >= ate) return Erro(kTempoEsgotado);

        bool pronto = false;
        boost::system::error_code erroEspera;
        con_->s.async_wait(udp::socket::wait_read, [&](const boost::system::error_code& e) {
            pronto = true;
            erroEspera = e;
        });
        con_->io.restart();
        con_->io.run_until(ate);
        if (!pronto) {
            boost::system::error_code ignorado;
            con_->s.cancel(ignorado);
            con_->io.restart();
            con_->io.run();  // the cancelled wait's handler, so nothing refers to this frame
        }
        if (erroEspera && erroEspera != asio::error::operation_aborted) return Erro(erroEspera.message());
        if (!con_->s.is_open())
            return Erro(asio::error::make_error_code(asio::error::bad_descriptor).message());
    }
}

Erro repasse::um(std::span<uint8_t> buf) {
    size_t n = 0;
    // 1.
    if (Erro e = ler(buf, Clock::now() + espera_, n)) return e;
    // 2. RTCP (packet types 192 to 223 in the second byte), runts and non-RTP are not for the track.
    std::span<uint8_t> p = buf.first(n);
    if (n < 12 || (p[1] >= 192 && p[1] <= 223) || !pareceRtp(p)) return {};

    const uint16_t seq = ler16(&p[2]);
    const uint32_t ts = ler32(&p[4]);
    const uint32_t ssrc = ler32(&p[8]);
    const auto agora = agora_();
    // 3. A new stream (or the first one): offsets that continue where the last packet left off, the
    // timestamp advanced by the time that passed in between.
    if (ssrc != ssrc_ || !quando_) {
        ssrc_ = ssrc;
        if (!quando_) {
            dSeq_ = 0;
            dTs_ = 0;
        } else {
            const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(agora - *quando_);
            const double e = static_cast<double>(d.count()) / 1e9;
            const int64_t passos = static_cast<int64_t>(e * relogio_);  // toward zero
            dSeq_ = static_cast<uint16_t>(seq_ - seq + 1);
            dTs_ = static_cast<uint32_t>(static_cast<uint64_t>(passos) + ts_ - ts + 1);
        }
    }
    // 4-5.
    const uint16_t novoSeq = static_cast<uint16_t>(seq + dSeq_);
    const uint32_t novoTs = ts + dTs_;
    gravar16(&p[2], novoSeq);
    gravar32(&p[4], novoTs);
    seq_ = novoSeq;
    ts_ = novoTs;
    quando_ = agora;
    // 6.
    return trilha_->escrever(p);
}

void repasse::esvaziar() {
    std::array<uint8_t, 2048> lixo;
    const auto ate = Clock::now() + kEsperaEsvaziar;
    for (int i = 0; i < kMaxDescartes; ++i) {
        size_t n = 0;
        // Past the deadline only what is already queued is read; no more waiting.
        if (ler(lixo, Clock::now() < ate ? ate : Clock::now(), n)) return;
    }
}

}  // namespace voq::midia
