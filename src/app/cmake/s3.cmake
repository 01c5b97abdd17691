# The S3 destination signs its requests itself: SHA-256 and MD5 from OpenSSL's
# libcrypto (Debian libssl-dev).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(mv_app_logic PUBLIC OpenSSL::Crypto)
