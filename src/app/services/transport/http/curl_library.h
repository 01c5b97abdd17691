#pragma once

// libcurl, with its TLS, Kerberos, LDAP and SSH libraries, takes longer to load than
// App's window takes to show, and only a transfer needs it. App therefore does not
// link it: curl_library.cpp defines the few libcurl functions App calls, and each
// opens libcurl.so.4 on its first call and calls on into it. Where it cannot be
// opened they fail as libcurl does when it cannot start (a null handle,
// CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR), and the reason is logged once.

#include <QString>

namespace mv::transport {

struct CurlLibraryState {
    bool loaded = false;
    QString error; // why it is not loaded
};

// Opens libcurl if no call has yet (once per process) and says how it went.
const CurlLibraryState &curlLibrary();

} // namespace mv::transport
