#!/usr/bin/env bash
# The agent survives running out of file descriptors: with its descriptor limit lowered to what it
# already holds, a restart of the rendezvous server makes every reconnect fail; the agent must log
# the reason, stay alive, and be back online once descriptors can be had again.
#   descritores.sh VOQ_PELUMO VOQ_ENCONTRO
set -uo pipefail
. "${BASH_SOURCE[0]%/*}/apoio.sh" voq-descritores "$@"

iniciar_encontro 0
mkdir -p "$pasta/dados"
"$agente_exe" servir -dev "http://localhost:$porta" -dados "$pasta/dados" -porta 0 >"$log" 2>&1 &
ag=$!
esperar_linhas "ponto de encontro: conectado" 15 1 || falha "o agente não ficou online"

# Nothing new can be opened: the soft limit goes below what the agent holds now (also below the
# descriptors that the lost connection gives back). Only the soft limit: raising a hard limit
# again needs a privilege that the test may not have.
abertos=$(ls "/proc/$ag/fd" | wc -l)
antes=$(prlimit --pid "$ag" --nofile --output SOFT --noheadings | tr -d ' ')
prlimit --pid "$ag" --nofile="$((abertos > 12 ? abertos - 8 : 4)):" || falha "prlimit"

kill -9 "$enc"; wait "$enc" 2>/dev/null
iniciar_encontro "$porta"
esperar_linhas "Too many open files" 15 1 || falha "o agente não registrou a falta de descritores"
sleep 2
kill -0 "$ag" 2>/dev/null || falha "o agente terminou"

prlimit --pid "$ag" --nofile="$antes:" || falha "prlimit"
esperar_linhas "ponto de encontro: conectado" 40 2 || falha "o agente não voltou a ficar online"
echo "ok: $(contar 'Too many open files') tentativas sem descritores, de volta online"
