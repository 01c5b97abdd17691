#pragma once

#include <QString>

namespace mv::transport {

// Why libcurl could not be loaded (curl_library.cpp opens it at the first call), or
// empty when it is in. Opens it if nothing has tried yet.
QString curlLoadError();

// What a transfer that could not start says where libcurl is the reason: "libcurl
// could not be loaded: …"; empty when libcurl is in.
QString curlUnavailableText();

} // namespace mv::transport
