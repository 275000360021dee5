#!/usr/bin/env bash
# The agent survives a full disk under its log: with the log's file system full it goes on (a lost
# rendezvous server is reconnected all the same), and once there is room again its lines arrive
# whole. Needs root for the private mount namespace with a small tmpfs; skipped otherwise.
#   disco_cheio.sh VOQ_PELUMO VOQ_ENCONTRO
set -uo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "sem root ou sem unshare -m: teste pulado"
  exit 77
fi
if [ -z "${DISCO_CHEIO_DENTRO:-}" ]; then
  DISCO_CHEIO_DENTRO=1 exec unshare -m --propagation private "$0" "$@"
fi

. "${BASH_SOURCE[0]%/*}/apoio.sh" voq-disco "$@"
antes_de_apagar() { umount "$pasta/log" 2>/dev/null; }
mkdir -p "$pasta/log" "$pasta/dados"
mount -t tmpfs -o size=256k tmpfs "$pasta/log" || { echo "mount tmpfs falhou"; exit 1; }
log="$pasta/log/agente.log"

iniciar_encontro 0
"$agente_exe" servir -dev "http://localhost:$porta" -dados "$pasta/dados" -porta 0 2>"$log" >/dev/null &
ag=$!
esperar_linhas "ponto de encontro: conectado" 15 1 || falha "o agente não ficou online"

# The log's file system full to the last block.
dd if=/dev/zero of="$pasta/log/enchimento" bs=4k 2>/dev/null
antes=$(wc -c <"$log")

# A lost server while nothing can be logged: the agent must go on and reconnect.
kill -9 "$enc"; wait "$enc" 2>/dev/null
sleep 1.5
kill -0 "$ag" 2>/dev/null || falha "o agente terminou com o disco cheio"
[ "$(wc -c <"$log")" -le "$antes" ] || echo "(o registro ainda cresceu $(( $(wc -c <"$log") - antes )) bytes)"

# Room again: later lines arrive, whole.
rm -f "$pasta/log/enchimento"
iniciar_encontro "$porta"
esperar_linhas "ponto de encontro: conectado" 40 2 || falha "o agente não voltou online ou não registrou"
kill -0 "$ag" 2>/dev/null || falha "o agente terminou"
ultima=$(grep -- "ponto de encontro: conectado" "$log" | tail -1)
[[ "$ultima" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ ponto\ de\ encontro:\ conectado$ ]] ||
  falha "linha truncada depois do disco cheio: $ultima"
echo "ok: o agente seguiu com o disco cheio e voltou a registrar"
