# Third-party libraries of the Linux build (Debian 12 package names in scripts/instalar-dependencias;
# MSYS2 has the same for the native Windows build).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)  # Asio and Beast are header-only
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0
  gstreamer-webrtc-1.0 gstreamer-rtp-1.0 nice)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
if(NOT WIN32)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xtst xrandr xfixes xscrnsaver xext)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
endif()
