# The SFTP destination: libssh for the SSH connection (Debian's libgcrypt build,
# the one libavformat already brings into every process; see scripts/deps/sftp.txt).
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_LIBSSH REQUIRED IMPORTED_TARGET libssh>=0.10)
target_link_libraries(mv_app_logic PUBLIC PkgConfig::MV_LIBSSH)
