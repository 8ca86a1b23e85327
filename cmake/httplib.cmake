# cpp-httplib: a real HTTP server on loopback for the unit tests' servers. Debian
# builds cpp-httplib as a shared library whose header must be compiled with the same feature
# switches (TLS, zlib, brotli) as the library itself; pkg-config has them.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(ondrel_httplib INTERFACE)
target_link_libraries(ondrel_httplib INTERFACE PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
