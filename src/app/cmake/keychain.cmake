# The secure store: QtKeychain on the Secret Service (libsecret is opened at run time).
find_package(Qt6Keychain REQUIRED)
target_link_libraries(mv_app_logic PUBLIC Qt6Keychain::Qt6Keychain)
