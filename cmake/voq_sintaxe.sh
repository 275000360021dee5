#!/bin/sh
# Compiler launcher of the syntax-only pass (cmake/voq_windows.cmake): runs the compile command it
# is given with -fsyntax-only, so the code is parsed, instantiated and warned about but no code is
# generated, then leaves an empty object file where the command's -o points.
saida=""
antes=""
for a in "$@"; do
    [ "$antes" = "-o" ] && saida=$a
    antes=$a
done
"$@" -fsyntax-only || exit $?
[ -z "$saida" ] || : >"$saida"
