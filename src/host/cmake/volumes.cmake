# Volumes and file methods: the mount table, udev and libblkid for devices, the
# shared media helpers for thumbnails and the photo library's file names.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_VOLUMES_DEPS REQUIRED IMPORTED_TARGET libudev blkid)
target_link_libraries(mv_host PUBLIC mv_mediakit mv_photolib QCoro6::DBus PRIVATE PkgConfig::MV_VOLUMES_DEPS)
