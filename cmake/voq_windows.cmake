# The Windows build. Natively (MSYS2) it is the whole product. The mingw-w64 cross build here
# (VOQ_PARCIAL) has two parts:
#   1. the modules in VOQ_MODULOS_WINDOWS, which need no third-party library (voq_modulo names),
#      the installer (src/sistema/instalacao) and the Windows backend, compiled and linked for
#      real; the test folders in VOQ_TESTES_WINDOWS run under Wine;
#   2. every other module, src/main.cpp and the installer's zstd unpacker through a syntax-only
#      pass (voq_sintaxe below): the mingw compiler with -fsyntax-only and the project's warnings,
#      so that a Linux-side change cannot break the Windows branches unseen. It reads copies of
#      Debian's headers made in the build folder: Boost and nlohmann-json (header-only), OpenSSL
#      and zstd (API check only, never linked), and GLib, GStreamer and libnice with a Windows form
#      of GLib's one generated header (glibconfig.h, below): calls, types and casts are checked,
#      not the exact values of an MSYS2 GLib. Nothing of part 2 is linked, so a definition that
#      only the Linux side has is not caught here. Sources that cannot be checked at all go into
#      VOQ_SINTAXE_FORA with the reason beside them.
set(VOQ_MODULOS_WINDOWS comum entrada servico)
set(VOQ_TESTES_WINDOWS comum plataforma)
# Paths relative to src/; none today.
set(VOQ_SINTAXE_FORA "")
set(VOQ_DEBIAN_INCLUDE /usr/include CACHE PATH "Debian's header folder, source of the header copies")
set(VOQ_DEBIAN_ARCH x86_64-linux-gnu CACHE STRING "Debian's multiarch folder name")
set(VOQ_DEBIAN_GLIBCONFIG /usr/lib/${VOQ_DEBIAN_ARCH}/glib-2.0/include/glibconfig.h
  CACHE FILEPATH "Debian's glibconfig.h, source of its Windows form")

find_package(Threads REQUIRED)
# Resource scripts (the icon group) go through windres.
enable_language(RC)

# voq_wmain(<alvo>): the target's entry point is wmain (UTF-16 arguments). The test executables
# keep GoogleTest's plain main and do not use this.
function(voq_wmain alvo)
  target_compile_options(${alvo} PRIVATE -municode)
  target_link_options(${alvo} PRIVATE -municode)
endfunction()

# nlohmann-json is header-only. A native (MSYS2) configure finds its package; the cross build here
# exposes just Debian's header folder to the cross compiler (the rest of /usr/include must stay out
# of its reach, or glibc's headers would shadow mingw's).
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.11 QUIET)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(voq_hdr ${CMAKE_BINARY_DIR}/cabecalhos)
  file(MAKE_DIRECTORY ${voq_hdr})
  if(NOT EXISTS ${voq_hdr}/nlohmann)
    file(CREATE_LINK ${VOQ_DEBIAN_INCLUDE}/nlohmann ${voq_hdr}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${voq_hdr})
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
endif()

if(NOT VOQ_PARCIAL)
  return()
endif()

# --- The syntax-only pass.
# Its own header folder, apart from the one above, so that the modules built for real cannot
# reach Boost or OpenSSL by accident. Boost is linked in as a folder; OpenSSL is copied, because
# Debian splits it between two folders and its configuration.h assumes a 64-bit long: the copy
# says SIXTY_FOUR_BIT, as a Windows build of OpenSSL does. These headers serve the API check only;
# nothing is ever linked against them.
set(voq_sx ${CMAKE_BINARY_DIR}/cabecalhos-sintaxe)
file(MAKE_DIRECTORY ${voq_sx})
if(NOT EXISTS ${voq_sx}/boost)
  file(CREATE_LINK ${VOQ_DEBIAN_INCLUDE}/boost ${voq_sx}/boost SYMBOLIC)
endif()
if(NOT EXISTS ${voq_sx}/openssl/configuration.h)
  file(COPY ${VOQ_DEBIAN_INCLUDE}/openssl DESTINATION ${voq_sx})
  file(GLOB voq_ssl_arq ${VOQ_DEBIAN_INCLUDE}/${VOQ_DEBIAN_ARCH}/openssl/*.h)
  file(COPY ${voq_ssl_arq} DESTINATION ${voq_sx}/openssl)
  set(voq_conf ${voq_sx}/openssl/configuration.h)
  if(EXISTS ${voq_conf})
    file(READ ${voq_conf} texto)
    string(REPLACE "#  define SIXTY_FOUR_BIT_LONG" "#  define VOQ_LLP64" texto "${texto}")
    string(REPLACE "#  undef SIXTY_FOUR_BIT\n" "#  undef SIXTY_FOUR_BIT_LONG\n" texto "${texto}")
    string(REPLACE "#  define VOQ_LLP64" "#  define SIXTY_FOUR_BIT" texto "${texto}")
    file(WRITE ${voq_conf} "${texto}")
  endif()
endif()

# GLib's glibconfig.h is the one generated, platform-bound header under GLib, GStreamer and
# libnice. Debian's describes 64-bit Linux; its Windows form differs in the lines below (LLP64: a
# 32-bit long, so 64-bit and pointer-sized types are long long; G_OS_WIN32; a handle as GPid; no
# alloca.h; Windows separators). Each line must be found, or the pass stops here rather than check
# against a half-converted header.
set(voq_glibconfig ${VOQ_DEBIAN_GLIBCONFIG})
if(NOT EXISTS ${voq_sx}/glib/glibconfig.h)
  file(READ ${voq_glibconfig} texto)
  set(trocas
    "#define GLIB_HAVE_ALLOCA_H\n" ""
    "typedef signed long gint64" "typedef signed long long gint64"
    "typedef unsigned long guint64" "typedef unsigned long long guint64"
    "(val##L)" "(G_GNUC_EXTENSION (val##LL))"
    "(val##UL)" "(G_GNUC_EXTENSION (val##ULL))"
    "G_GINT64_MODIFIER \"l\"" "G_GINT64_MODIFIER \"ll\""
    "G_GINT64_FORMAT \"li\"" "G_GINT64_FORMAT \"lli\""
    "G_GUINT64_FORMAT \"lu\"" "G_GUINT64_FORMAT \"llu\""
    "GLIB_SIZEOF_LONG   8" "GLIB_SIZEOF_LONG   4"
    "typedef signed long gssize" "typedef signed long long gssize"
    "typedef unsigned long gsize" "typedef unsigned long long gsize"
    "G_GSIZE_MODIFIER \"l\"" "G_GSIZE_MODIFIER \"ll\""
    "G_GSSIZE_MODIFIER \"l\"" "G_GSSIZE_MODIFIER \"ll\""
    "G_GSIZE_FORMAT \"lu\"" "G_GSIZE_FORMAT \"llu\""
    "G_GSSIZE_FORMAT \"li\"" "G_GSSIZE_FORMAT \"lli\""
    "G_MAXSIZE\tG_MAXULONG" "G_MAXSIZE\tG_MAXUINT64"
    "G_MINSSIZE\tG_MINLONG" "G_MINSSIZE\tG_MININT64"
    "G_MAXSSIZE\tG_MAXLONG" "G_MAXSSIZE\tG_MAXINT64"
    "((gint)  (glong) (p))" "((gint)  (gint64) (p))"
    "((guint) (gulong) (p))" "((guint) (guint64) (p))"
    "((gpointer) (glong) (i))" "((gpointer) (gint64) (i))"
    "((gpointer) (gulong) (u))" "((gpointer) (guint64) (u))"
    "typedef signed long gintptr" "typedef signed long long gintptr"
    "typedef unsigned long guintptr" "typedef unsigned long long guintptr"
    "G_GINTPTR_MODIFIER      \"l\"" "G_GINTPTR_MODIFIER      \"ll\""
    "G_GINTPTR_FORMAT        \"li\"" "G_GINTPTR_FORMAT        \"lli\""
    "G_GUINTPTR_FORMAT       \"lu\"" "G_GUINTPTR_FORMAT       \"llu\""
    "#define G_OS_UNIX" "#define G_OS_WIN32\n#define G_PLATFORM_WIN32"
    "#define G_HAVE_GNUC_VISIBILITY 1" ""
    "G_THREADS_IMPL_POSIX" "G_THREADS_IMPL_WIN32"
    "((glong) GINT64_TO_LE (val))" "((glong) GINT32_TO_LE (val))"
    "((gulong) GUINT64_TO_LE (val))" "((gulong) GUINT32_TO_LE (val))"
    "((glong) GINT64_TO_BE (val))" "((glong) GINT32_TO_BE (val))"
    "((gulong) GUINT64_TO_BE (val))" "((gulong) GUINT32_TO_BE (val))"
    "G_MODULE_SUFFIX \"so\"" "G_MODULE_SUFFIX \"dll\""
    "typedef int GPid" "typedef void * GPid"
    "G_PID_FORMAT \"i\"" "G_PID_FORMAT \"p\""
    "GLIB_SYSDEF_AF_INET6 10" "GLIB_SYSDEF_AF_INET6 23"
    "G_DIR_SEPARATOR '/'" "G_DIR_SEPARATOR '\\\\'"
    "G_DIR_SEPARATOR_S \"/\"" "G_DIR_SEPARATOR_S \"\\\\\""
    "G_SEARCHPATH_SEPARATOR ':'" "G_SEARCHPATH_SEPARATOR '@PV@'"
    "G_SEARCHPATH_SEPARATOR_S \":\"" "G_SEARCHPATH_SEPARATOR_S \"@PV@\"")
  list(LENGTH trocas n)
  math(EXPR ultimo "${n} - 1")
  foreach(i RANGE 0 ${ultimo} 2)
    math(EXPR j "${i} + 1")
    list(GET trocas ${i} de)
    list(GET trocas ${j} para)
    string(FIND "${texto}" "${de}" achou)
    if(achou EQUAL -1)
      message(FATAL_ERROR "${voq_glibconfig} has no \"${de}\": update the Windows glibconfig.h conversion")
    endif()
    string(REPLACE "${de}" "${para}" texto "${texto}")
  endforeach()
  string(REPLACE "@PV@" ";" texto "${texto}")  # a list item cannot hold a semicolon
  file(WRITE ${voq_sx}/glib/glibconfig.h "${texto}")
endif()
foreach(par "gst;gstreamer-1.0/gst" "nice;nice" "zstd.h;zstd.h" "zstd_errors.h;zstd_errors.h")
  list(GET par 0 nome)
  list(GET par 1 origem)
  if(NOT EXISTS ${voq_sx}/${nome})
    file(CREATE_LINK ${VOQ_DEBIAN_INCLUDE}/${origem} ${voq_sx}/${nome} SYMBOLIC)
  endif()
endforeach()

# What every checked file sees: the project's folders, the copies above, and comum and the
# Windows backend's usage requirements (UNICODE, WIN32_LEAN_AND_MEAN, NOMINMAX, ...).
add_library(voq_sintaxe_base INTERFACE)
target_include_directories(voq_sintaxe_base INTERFACE ${PROJECT_SOURCE_DIR}/src)
# GLib's own folder holds only GLib's headers; libnice's headers include each other by bare name.
target_include_directories(voq_sintaxe_base SYSTEM INTERFACE ${voq_sx} ${voq_sx}/glib
  ${VOQ_DEBIAN_INCLUDE}/glib-2.0 ${voq_sx}/nice)
target_link_libraries(voq_sintaxe_base INTERFACE voq_comum voq_plataforma)
add_custom_target(sintaxe)

# voq_sintaxe(<nome> <fontes>...): the sources become the object library sintaxe_<nome>, compiled
# through cmake/voq_sintaxe.sh, which adds -fsyntax-only and leaves an empty object file behind so
# that the build tool keeps the step as done until a source or header changes. Part of the default
# build (so scripts/testar-windows fails on an error); `cmake --build DIR --target sintaxe` runs
# just this pass.
function(voq_sintaxe nome)
  set(fontes "")
  foreach(f IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${f})
    if(NOT rel IN_LIST VOQ_SINTAXE_FORA)
      list(APPEND fontes ${f})
    endif()
  endforeach()
  if(NOT fontes)
    return()
  endif()
  add_library(sintaxe_${nome} OBJECT ${fontes})
  target_link_libraries(sintaxe_${nome} PRIVATE voq_sintaxe_base)
  set_target_properties(sintaxe_${nome} PROPERTIES
    CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/voq_sintaxe.sh)
  voq_avisos(sintaxe_${nome})
  add_dependencies(sintaxe sintaxe_${nome})
endfunction()
