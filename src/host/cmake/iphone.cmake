# iPhones: libimobiledevice for notifications, pairing, lockdown sessions and the
# file service, and libusbmuxd (the pair record's HostID), both linked directly.
# Without a muxer the link simply sees no phone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_IMOBILEDEVICE REQUIRED IMPORTED_TARGET libimobiledevice-1.0)
pkg_check_modules(MV_USBMUXD REQUIRED IMPORTED_TARGET libusbmuxd-2.0)
# The adapter lives in the link's own library, so the threading tests reach it.
target_link_libraries(mv_host_core PRIVATE PkgConfig::MV_IMOBILEDEVICE PkgConfig::MV_USBMUXD)
