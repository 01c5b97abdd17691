# The FTP destination, and WebDAV, S3 and the cloud APIs: libcurl (Debian
# libcurl4-openssl-dev) speaks FTP, explicit FTPS and HTTP. App takes only its
# headers and opens the library on first use (services/transport/http/curl_library.cpp).
find_package(CURL 7.85 REQUIRED)
get_target_property(MV_CURL_INCLUDES CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(mv_app_logic PUBLIC ${MV_CURL_INCLUDES})
target_link_libraries(mv_app_logic PUBLIC ${CMAKE_DL_LIBS})
# The stand-ins for libcurl's functions are App's own, never exported, in every build:
# exported, libcurl's calls to itself would come through them.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/services/transport/http/curl_library.cpp"
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "-fvisibility=hidden")
