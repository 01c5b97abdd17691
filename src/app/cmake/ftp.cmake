# The FTP destination: libcurl (Debian libcurl4-openssl-dev) speaks FTP and
# explicit FTPS.
find_package(CURL 7.85 REQUIRED)
target_link_libraries(mv_app_logic PUBLIC CURL::libcurl)
