#include "comum/tempo.h"

#include <cstdio>
#include <mutex>

namespace voq {

namespace {
std::mutex muRelogio;
std::function<Instante()> relogio_;  // guarded by muRelogio
}  // namespace

Instante agora() {
    {
        std::lock_guard l(muRelogio);
        if (relogio_) return relogio_();
    }
    return std::chrono::system_clock::now();
}

void fixarRelogio(std::function<Instante()> relogio) {
    std::lock_guard l(muRelogio);
    relogio_ = std::move(relogio);
}

namespace {
std::time_t segundos(Instante t) {
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}
}  // namespace

std::tm horaLocal(Instante t) {
    std::time_t s = segundos(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &s);
#else
    localtime_r(&s, &tm);
#endif
    return tm;
}

long deslocamentoLocal(Instante t) {
    std::time_t s = segundos(t);
    std::tm local = horaLocal(t);
#ifdef _WIN32
    std::time_t comoUtc = _mkgmtime(&local);
#else
    std::time_t comoUtc = timegm(&local);
#endif
    return static_cast<long>(comoUtc - s);
}

std::string rfc3339Nano(Instante t) {
    std::tm tm = horaLocal(t);
    auto desde = t.time_since_epoch();
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          desde - std::chrono::floor<std::chrono::seconds>(desde))
                          .count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string s(buf, n);
    if (nanos > 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        std::string frac(buf);
        while (frac.back() == '0')
            frac.pop_back();
        s += frac;
    }
    long off = deslocamentoLocal(t);
    if (off == 0) {
        s += 'Z';
    } else {
        char sinal = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sinal, off / 3600, (off / 60) % 60);
        s += buf;
    }
    return s;
}

}  // namespace voq
