# Shared by this folder's shell tests that run the agent against a local rendezvous server.
# Sourced after the script's own checks:
#   . "${BASH_SOURCE[0]%/*}/apoio.sh" PREFIXO VOQ_PELUMO VOQ_ENCONTRO
# It sets agente_exe and encontro_exe, makes the scratch folder $pasta (PREFIXO-XXXXXX under
# $TMPDIR) and removes it on exit, after killing the agent ($ag) and the server ($enc) and calling
# the script's antes_de_apagar when there is one. The agent's log is $log ($pasta/agente.log unless
# the script points it elsewhere).

agente_exe=${2:?voq-pelumo}
encontro_exe=${3:?voq-encontro}
pasta=$(mktemp -d "${TMPDIR:-/tmp}/${1:?prefixo}-XXXXXX")
log="$pasta/agente.log"
enc=""
ag=""
fim() {
  [ -n "$ag" ] && kill -9 "$ag" 2>/dev/null
  [ -n "$enc" ] && kill -9 "$enc" 2>/dev/null
  wait 2>/dev/null
  declare -F antes_de_apagar >/dev/null && antes_de_apagar
  rm -rf "$pasta"
}
trap fim EXIT

# Fails the test with the reason and the agent's log.
falha() {
  echo "FALHOU: $*"
  echo "--- registro do agente"; cat "$log"
  exit 1
}

contar() { grep -c -- "$1" "$log"; }

# Waits up to $2 seconds for the lines of pattern $1 in the agent's log to reach $3; false at once
# when the agent is gone.
esperar_linhas() {
  local ate=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$ate" ]; do
    [ "$(contar "$1")" -ge "$3" ] && return 0
    kill -0 "$ag" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts voq-encontro on port $1 (0: any free one) and waits until it serves; $porta is then the
# port it took.
iniciar_encontro() {
  "$encontro_exe" --porta "$1" --estado "$pasta/encontro.json" >"$pasta/encontro.log" 2>&1 &
  enc=$!
  local ate=$((SECONDS + 10))
  until grep -q "http://" "$pasta/encontro.log"; do
    [ "$SECONDS" -lt "$ate" ] || falha "voq-encontro não começou"
    sleep 0.05
  done
  porta=$(grep -o 'http://[^ ]*' "$pasta/encontro.log" | head -1 | sed 's#.*:\([0-9]*\).*#\1#')
  [ -n "$porta" ] || falha "porta do voq-encontro"
}
