# The receive server's HTTP library: Debian's cpp-httplib, a shared library built
# with OpenSSL, zlib and brotli. Its header must see the same options as the
# library (they change the layout of its types), so they come from pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib>=0.11)
target_link_libraries(mv_app_logic PRIVATE PkgConfig::CPPHTTPLIB)
