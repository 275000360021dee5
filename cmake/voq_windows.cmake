# mingw-w64 build here: only modules without third-party libraries (plus the header-only JSON
# library) and the Windows backend, with their tests run under Wine.
set(VOQ_MODULOS_WINDOWS comum entrada sistema)  # modules built by the mingw build
set(VOQ_TESTES_WINDOWS comum plataforma)  # test folders built by the mingw build
# nlohmann-json is header-only. A native (MSYS2) configure finds its package; the cross build here
# exposes just Debian's header folder to the cross compiler (the rest of /usr/include must stay out
# of its reach).
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.11 QUIET)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(voq_hdr ${CMAKE_BINARY_DIR}/cabecalhos)
  file(MAKE_DIRECTORY ${voq_hdr})
  if(NOT EXISTS ${voq_hdr}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${voq_hdr}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${voq_hdr})
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
endif()
find_package(Threads REQUIRED)

# voq_wmain(<alvo>): the target's entry point is wmain (UTF-16 arguments). The test executables
# keep GoogleTest's plain main and do not use this.
function(voq_wmain alvo)
  target_compile_options(${alvo} PRIVATE -municode)
  target_link_options(${alvo} PRIVATE -municode)
endfunction()
