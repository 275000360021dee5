# Packs ENTRADA into one Zstandard frame SAIDA and writes CABECALHO, which defines
# VOQ_DIGESTO_<SIMBOLO> as the SHA-256 of SAIDA in lower-case hexadecimal.
#   cmake -DZSTD=... -DNIVEL=19 -DENTRADA=... -DSAIDA=... -DCABECALHO=... -DSIMBOLO=... -P voq_zstd.cmake
# zstd writes one frame also when it compresses with several threads (-T0).
execute_process(COMMAND ${ZSTD} -q -f -${NIVEL} -T0 -o ${SAIDA} ${ENTRADA} RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "zstd falhou (${r}) em ${ENTRADA}")
endif()
file(SHA256 ${SAIDA} digesto)
file(WRITE ${CABECALHO} "#pragma once\n#define VOQ_DIGESTO_${SIMBOLO} \"${digesto}\"\n")
