# The DNS-SD bridge talks to the Avahi daemon through its client library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_link_libraries(mv_host_shell PRIVATE PkgConfig::MV_AVAHI)
