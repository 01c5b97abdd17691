# iPhones: libimobiledevice for notifications and its connections (the link speaks
# lockdown and the file service itself), libusbmuxd (the pair record) and OpenSSL
# (the certificates of a new pair record, and the TLS of sessions and services), all
# linked directly.
# Without a muxer the link simply sees no phone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MV_IMOBILEDEVICE REQUIRED IMPORTED_TARGET libimobiledevice-1.0)
pkg_check_modules(MV_USBMUXD REQUIRED IMPORTED_TARGET libusbmuxd-2.0)
# The adapter lives in the link's own library, so the threading tests reach it.
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
target_link_libraries(mv_host_core PRIVATE PkgConfig::MV_IMOBILEDEVICE PkgConfig::MV_USBMUXD OpenSSL::SSL
                                           OpenSSL::Crypto)
