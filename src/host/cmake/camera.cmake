# Cameras: libgphoto2 for detection, sessions and downloads; the shared clock for
# the bridge's timers; BLAKE3 for the digest of each download.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_GPHOTO REQUIRED IMPORTED_TARGET libgphoto2)
target_link_libraries(mv_host PUBLIC mv_clock mv_blake3_core PRIVATE PkgConfig::MV_GPHOTO)
