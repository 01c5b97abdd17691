/* A library named libcurl.so.4 with none of libcurl's functions. */
int mv_not_libcurl(void) { return 0; }
