# Apple devices: the usbmuxd protocol with libplist's property lists.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The property-list helpers are in the iPhone link's library; their header includes
# libplist's, so both libraries compile and link against it.
target_link_libraries(mv_host_core PUBLIC PkgConfig::MV_PLIST)
target_link_libraries(mv_host PUBLIC mv_clock PRIVATE PkgConfig::MV_PLIST)
