# Apple devices: the usbmuxd protocol with libplist's property lists.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
target_link_libraries(mv_host PUBLIC mv_clock PRIVATE PkgConfig::MV_PLIST)
