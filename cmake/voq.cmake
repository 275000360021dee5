# Helpers shared by every module's CMakeLists.

# Warnings as errors on the project's own code.
function(voq_avisos alvo)
  if(MSVC)
    target_compile_options(${alvo} PRIVATE /W4 /WX)
  else()
    target_compile_options(${alvo} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# voq_modulo(<nome> [DEPENDE libs...]): the .cpp files of the calling folder become the static
# library voq_<nome>; headers are included relative to src/.
function(voq_modulo nome)
  cmake_parse_arguments(M "" "" "DEPENDE" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(VOQ_PARCIAL AND NOT nome IN_LIST VOQ_MODULOS_WINDOWS)
    # The mingw build here lacks the module's libraries: a syntax-only pass (voq_windows.cmake).
    voq_sintaxe(${nome} ${fontes})
    return()
  endif()
  if(NOT fontes)
    # A module that is only headers so far.
    add_library(voq_${nome} INTERFACE)
    target_include_directories(voq_${nome} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(voq_${nome} INTERFACE ${M_DEPENDE})
    return()
  endif()
  add_library(voq_${nome} STATIC ${fontes})
  target_include_directories(voq_${nome} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(voq_${nome} PUBLIC ${M_DEPENDE})
  voq_avisos(voq_${nome})
  set_property(GLOBAL APPEND PROPERTY VOQ_TODOS_MODULOS voq_${nome})
endfunction()

# voq_testes(<nome> [DEPENDE libs...] [ROTULO label] [RECURSO lock]): the .cpp files of the calling
# folder become the executable testes_<nome>, linked with GoogleTest/GMock's main; every test case
# is registered with CTest. ROTULO e2e marks the heavy end-to-end group.
function(voq_testes nome)
  cmake_parse_arguments(T "" "ROTULO;RECURSO" "DEPENDE" ${ARGN})
  file(GLOB fontes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT fontes)
    return()
  endif()
  add_executable(testes_${nome} ${fontes})
  target_include_directories(testes_${nome} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(testes_${nome} PRIVATE ${T_DEPENDE} GTest::gmock_main GTest::gtest GTest::gmock)
  target_compile_definitions(testes_${nome} PRIVATE
    VOQ_FIXTURES="${VOQ_FIXTURES}" VOQ_FONTES="${PROJECT_SOURCE_DIR}" VOQ_BINARIOS="${PROJECT_BINARY_DIR}")
  voq_avisos(testes_${nome})
  set(props "")
  if(T_ROTULO)
    list(APPEND props LABELS ${T_ROTULO})
  else()
    list(APPEND props LABELS unidade)
  endif()
  if(T_RECURSO)
    list(APPEND props RESOURCE_LOCK ${T_RECURSO})
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under Wine each process start costs a lot: one CTest entry per executable.
    add_test(NAME testes_${nome} COMMAND testes_${nome})
    set_tests_properties(testes_${nome} PROPERTIES ${props} TIMEOUT 300)
  else()
    gtest_discover_tests(testes_${nome} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} TIMEOUT 600)
  endif()
endfunction()

# voq_embutir(<alvo> <arquivo> <simbolo>): links the file's bytes into the target. The bytes are
# reachable from C++ through `voq::embutido::<simbolo>()` declared in comum/embutido.h with
# VOQ_EMBUTIDO(<simbolo>). Uses the assembler's .incbin, so even a large file costs no compile time.
function(voq_embutir alvo arquivo simbolo)
  if(VOQ_PARCIAL AND NOT TARGET ${alvo})
    return()  # a module the mingw build here only checks for syntax
  endif()
  get_filename_component(abs ${arquivo} ABSOLUTE)
  set(saida ${CMAKE_CURRENT_BINARY_DIR}/embutido_${simbolo}.S)
  if(WIN32)
    set(secao ".section .rdata,\"dr\"")
  else()
    set(secao ".section .rodata")
  endif()
  file(WRITE ${saida}.in
    "${secao}\n"
    ".global voq_embutido_${simbolo}_ini\n.global voq_embutido_${simbolo}_fim\n"
    ".balign 16\nvoq_embutido_${simbolo}_ini:\n.incbin \"${abs}\"\nvoq_embutido_${simbolo}_fim:\n.byte 0\n")
  if(NOT WIN32)
    file(APPEND ${saida}.in ".section .note.GNU-stack,\"\",@progbits\n")
  endif()
  configure_file(${saida}.in ${saida} COPYONLY)
  # Compiled by the C compiler driver, told that the file is assembly (an explicit LANGUAGE alone makes
  # CMake pass "-x c").
  set_source_files_properties(${saida} PROPERTIES LANGUAGE C COMPILE_OPTIONS "-x;assembler-with-cpp"
    OBJECT_DEPENDS ${abs})
  target_sources(${alvo} PRIVATE ${saida})
endfunction()

# voq_embutir_zstd(<alvo> <arquivo> <simbolo>): packs the file at build time into one Zstandard
# frame (zstd CLI) and embeds the frame as voq_embutir does; the generated header
# "<simbolo>_digesto.h" (on the target's include path) defines VOQ_DIGESTO_<simbolo>, the SHA-256
# of the embedded bytes.
set(VOQ_ZSTD_NIVEL 19 CACHE STRING "zstd level for embedded files")
function(voq_embutir_zstd alvo arquivo simbolo)
  find_program(VOQ_ZSTD_CLI zstd REQUIRED)
  get_filename_component(abs ${arquivo} ABSOLUTE)
  set(zst ${CMAKE_CURRENT_BINARY_DIR}/${simbolo}.zst)
  set(pasta ${CMAKE_CURRENT_BINARY_DIR}/digesto_${simbolo})
  set(cab ${pasta}/${simbolo}_digesto.h)
  file(MAKE_DIRECTORY ${pasta})
  add_custom_command(OUTPUT ${zst} ${cab}
    COMMAND ${CMAKE_COMMAND} -DZSTD=${VOQ_ZSTD_CLI} -DNIVEL=${VOQ_ZSTD_NIVEL} -DENTRADA=${abs}
      -DSAIDA=${zst} -DCABECALHO=${cab} -DSIMBOLO=${simbolo} -P ${PROJECT_SOURCE_DIR}/cmake/voq_zstd.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/voq_zstd.cmake
    COMMENT "zstd ${arquivo}" VERBATIM)
  target_sources(${alvo} PRIVATE ${cab})
  target_include_directories(${alvo} PRIVATE ${pasta})
  voq_embutir(${alvo} ${zst} ${simbolo})
endfunction()
