# The receive server's HTTP library: Debian's libmicrohttpd; zlib for compressed answers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd>=0.9.75)
find_package(ZLIB REQUIRED)
target_link_libraries(mv_app_logic PRIVATE PkgConfig::MHD ZLIB::ZLIB)
