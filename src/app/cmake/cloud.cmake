# Dropbox and Google Drive: SHA-256 and MD5 of local files through OpenSSL's EVP,
# and the OAuth client id of the Google sign-in, fixed when App is built.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(mv_app_logic PRIVATE OpenSSL::Crypto)

set(GOOGLE_OAUTH_CLIENT_ID "" CACHE STRING
    "OAuth client id that Google Drive destinations send when they renew their access; empty: none")
# Only the file that reads it is rebuilt when it changes.
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/services/transport/drive/google_oauth.cpp"
             APPEND PROPERTY COMPILE_DEFINITIONS "MV_GOOGLE_OAUTH_CLIENT_ID=\"${GOOGLE_OAUTH_CLIENT_ID}\"")

# The "Shared drives" switch of the Google Drive destination editor: asking for the
# whole Drive needs a client Google has verified for that, so it is off.
option(MV_DRIVE_SHARED_DRIVES "Show the Shared drives switch in the Google Drive destination editor" OFF)
set_property(SOURCE "${CMAKE_CURRENT_SOURCE_DIR}/ui/targets/target_edit_rows.cpp"
             APPEND PROPERTY COMPILE_DEFINITIONS "MV_DRIVE_SHARED_DRIVES=$<BOOL:${MV_DRIVE_SHARED_DRIVES}>")
