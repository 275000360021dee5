#pragma once
// Wall-clock time: one clock for the whole program so tests can move it.

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace voq {

using Instante = std::chrono::system_clock::time_point;

// The present moment; tests may replace the clock.
Instante agora();
void fixarRelogio(std::function<Instante()> relogio);  // empty function restores the real clock

// Local broken-down time and the zone's offset from UTC at that moment, in seconds.
std::tm horaLocal(Instante t);
long deslocamentoLocal(Instante t);

// RFC 3339 in local time with nanoseconds, trailing zeros removed (no fraction when zero), and
// the numeric zone offset ("Z" when it is zero): 2026-12-30T05:41:35.5-03:00.
std::string rfc3339Nano(Instante t);

}  // namespace voq
