# The SFTP destination: libssh2 (Debian libssh2-1-dev, built on OpenSSL).
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
target_link_libraries(mv_app_logic PUBLIC PkgConfig::MV_LIBSSH2)
