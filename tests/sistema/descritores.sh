#!/usr/bin/env bash
# The agent survives running out of file descriptors: with its descriptor limit lowered to what it
# already holds, a restart of the rendezvous server makes every reconnect fail; the agent must log
# the reason, stay alive, and be back online once descriptors can be had again.
#   descritores.sh VOQ_PELUMO VOQ_ENCONTRO
set -uo pipefail
agente_exe=${1:?voq-pelumo}
encontro_exe=${2:?voq-encontro}
pasta=$(mktemp -d "${TMPDIR:-/tmp}/voq-descritores-XXXXXX")
enc=""
ag=""
fim() {
  [ -n "$ag" ] && kill -9 "$ag" 2>/dev/null
  [ -n "$enc" ] && kill -9 "$enc" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$pasta"
}
trap fim EXIT
falha() {
  echo "FALHOU: $*"
  echo "--- registro do agente"; cat "$pasta/agente.log"
  exit 1
}
# Waits up to $2 seconds for the line count of pattern $1 in the agent's log to reach $3.
esperar_linhas() {
  local ate=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$ate" ]; do
    [ "$(grep -c -- "$1" "$pasta/agente.log")" -ge "$3" ] && return 0
    kill -0 "$ag" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
iniciar_encontro() {
  "$encontro_exe" --porta "$1" --estado "$pasta/encontro.json" >"$pasta/encontro.log" 2>&1 &
  enc=$!
  local ate=$((SECONDS + 10))
  until grep -q "http://" "$pasta/encontro.log"; do
    [ "$SECONDS" -lt "$ate" ] || falha "voq-encontro não começou"
    sleep 0.05
  done
}

iniciar_encontro 0
porta=$(grep -o 'http://[^ ]*' "$pasta/encontro.log" | head -1 | sed 's#.*:\([0-9]*\).*#\1#')
[ -n "$porta" ] || falha "porta do voq-encontro"

mkdir -p "$pasta/dados"
"$agente_exe" servir -dev "http://localhost:$porta" -dados "$pasta/dados" -porta 0 >"$pasta/agente.log" 2>&1 &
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
echo "ok: $(grep -c 'Too many open files' "$pasta/agente.log") tentativas sem descritores, de volta online"
