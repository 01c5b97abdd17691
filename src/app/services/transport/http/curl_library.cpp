// libcurl, with its TLS, Kerberos, LDAP and SSH libraries, takes longer to load than
// App's window takes to show, and only a transfer needs it. App therefore does not
// link it: this file defines the few libcurl functions App calls, and each opens
// libcurl.so.4 on its first call and calls on into it. Where it cannot be opened they
// fail as libcurl does when it cannot start (a null handle, CURLE_FAILED_INIT,
// CURLM_INTERNAL_ERROR), and the reason is logged once.
//
// This file is compiled on its own (no unity batch): it turns off curl.h's
// type-checking macros to define the functions they stand for. It is also compiled
// with hidden visibility in every build (cmake/ftp.cmake): the stand-ins serve App's
// own calls only. Exported from a shared library of App's, they would take libcurl's
// calls to itself too (libcurl → App → libcurl) in every test and benchmark.
#define CURL_DISABLE_TYPECHECK 1

#include "app/services/transport/http/curl_library.h"

#include "app/core/log.h"

#include <QString>

#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>

namespace mv::transport {
namespace {

constexpr const char *kCurlLibrary = "libcurl.so.4";

struct Curl {
    QString error; // why it is not loaded; empty when it is
    CURLcode (*global_init)(long);
    CURL *(*easy_init)();
    void (*easy_cleanup)(CURL *);
    void (*easy_reset)(CURL *);
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    const char *(*easy_strerror)(CURLcode);
    CURLM *(*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM *);
    CURLMcode (*multi_add_handle)(CURLM *, CURL *);
    CURLMcode (*multi_remove_handle)(CURLM *, CURL *);
    CURLMcode (*multi_setopt)(CURLM *, CURLMoption, ...);
    CURLMcode (*multi_perform)(CURLM *, int *);
    CURLMcode (*multi_poll)(CURLM *, struct curl_waitfd[], unsigned int, int, int *);
    CURLMcode (*multi_wakeup)(CURLM *);
    CURLMcode (*multi_socket_action)(CURLM *, curl_socket_t, int, int *);
    CURLMsg *(*multi_info_read)(CURLM *, int *);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
};

// The function `name` into `slot`; the first one missing is named in `missing`.
template <typename F>
void find(void *handle, const char *name, F &slot, QString &missing) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (!slot && missing.isEmpty())
        missing = QString::fromLatin1(name);
}

Curl open() {
    Curl c{};
    QString why;
    void *handle = ::dlopen(kCurlLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char *error = ::dlerror();
        why = error ? QString::fromLocal8Bit(error)
                    : QStringLiteral("%1 could not be opened").arg(QLatin1String(kCurlLibrary));
    } else {
        QString missing;
        find(handle, "curl_global_init", c.global_init, missing);
        find(handle, "curl_easy_init", c.easy_init, missing);
        find(handle, "curl_easy_cleanup", c.easy_cleanup, missing);
        find(handle, "curl_easy_reset", c.easy_reset, missing);
        find(handle, "curl_easy_setopt", c.easy_setopt, missing);
        find(handle, "curl_easy_getinfo", c.easy_getinfo, missing);
        find(handle, "curl_easy_strerror", c.easy_strerror, missing);
        find(handle, "curl_multi_init", c.multi_init, missing);
        find(handle, "curl_multi_cleanup", c.multi_cleanup, missing);
        find(handle, "curl_multi_add_handle", c.multi_add_handle, missing);
        find(handle, "curl_multi_remove_handle", c.multi_remove_handle, missing);
        find(handle, "curl_multi_setopt", c.multi_setopt, missing);
        find(handle, "curl_multi_perform", c.multi_perform, missing);
        find(handle, "curl_multi_poll", c.multi_poll, missing);
        find(handle, "curl_multi_wakeup", c.multi_wakeup, missing);
        find(handle, "curl_multi_socket_action", c.multi_socket_action, missing);
        find(handle, "curl_multi_info_read", c.multi_info_read, missing);
        find(handle, "curl_slist_append", c.slist_append, missing);
        find(handle, "curl_slist_free_all", c.slist_free_all, missing);
        if (missing.isEmpty())
            return c;
        ::dlclose(handle);
        // None of what was found may be called once the library is closed.
        c = Curl{};
        why = QStringLiteral("%1 has no %2").arg(QLatin1String(kCurlLibrary), missing);
    }
    c.error = why;
    Log::e(QStringLiteral("network"),
           QStringLiteral("libcurl is not loaded, so no FTP, WebDAV, S3 or cloud transfer can run: ") + why);
    return c;
}

const Curl &curl() {
    static const Curl c = open();
    return c;
}

// An option's argument, by the type its number says (curl.h's CURLOPTTYPE_*): a long,
// a pointer (object, function, string, list, blob) or a curl_off_t.
template <typename Call>
auto withOptionArgument(int option, va_list args, Call call) {
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return call(va_arg(args, long));
    if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
        return call(va_arg(args, curl_off_t));
    return call(va_arg(args, void *));
}

} // namespace

QString curlLoadError() {
    return curl().error;
}

QString curlUnavailableText() {
    const QString why = curlLoadError();
    return why.isEmpty() ? QString() : QStringLiteral("libcurl could not be loaded: ") + why;
}

} // namespace mv::transport

using mv::transport::Curl;
using mv::transport::curl;

extern "C" {

CURLcode curl_global_init(long flags) {
    const Curl &c = curl();
    return c.global_init ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL *curl_easy_init() {
    const Curl &c = curl();
    return c.easy_init ? c.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL *handle) {
    const Curl &c = curl();
    if (handle && c.easy_cleanup)
        c.easy_cleanup(handle);
}

void curl_easy_reset(CURL *handle) {
    const Curl &c = curl();
    if (handle && c.easy_reset)
        c.easy_reset(handle);
}

CURLcode curl_easy_setopt(CURL *handle, CURLoption option, ...) {
    const Curl &c = curl();
    if (!c.easy_setopt)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode result = mv::transport::withOptionArgument(
        option, args, [&](auto value) { return c.easy_setopt(handle, option, value); });
    va_end(args);
    return result;
}

CURLcode curl_easy_getinfo(CURL *handle, CURLINFO info, ...) {
    const Curl &c = curl();
    if (!c.easy_getinfo)
        return CURLE_FAILED_INIT;
    // Every piece of information is written through a pointer.
    va_list args;
    va_start(args, info);
    void *out = va_arg(args, void *);
    va_end(args);
    return c.easy_getinfo(handle, info, out);
}

const char *curl_easy_strerror(CURLcode code) {
    const Curl &c = curl();
    return c.easy_strerror ? c.easy_strerror(code) : "libcurl is not loaded";
}

CURLM *curl_multi_init() {
    const Curl &c = curl();
    return c.multi_init ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM *multi) {
    const Curl &c = curl();
    return c.multi_cleanup ? c.multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *handle) {
    const Curl &c = curl();
    return c.multi_add_handle ? c.multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *handle) {
    const Curl &c = curl();
    return c.multi_remove_handle ? c.multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM *multi, CURLMoption option, ...) {
    const Curl &c = curl();
    if (!c.multi_setopt)
        return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    const CURLMcode result = mv::transport::withOptionArgument(
        option, args, [&](auto value) { return c.multi_setopt(multi, option, value); });
    va_end(args);
    return result;
}

CURLMcode curl_multi_perform(CURLM *multi, int *running) {
    const Curl &c = curl();
    return c.multi_perform ? c.multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM *multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int *ready) {
    const Curl &c = curl();
    return c.multi_poll ? c.multi_poll(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM *multi) {
    const Curl &c = curl();
    return c.multi_wakeup ? c.multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM *multi, curl_socket_t socket, int mask, int *running) {
    const Curl &c = curl();
    return c.multi_socket_action ? c.multi_socket_action(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg *curl_multi_info_read(CURLM *multi, int *queued) {
    const Curl &c = curl();
    return c.multi_info_read ? c.multi_info_read(multi, queued) : nullptr;
}

curl_slist *curl_slist_append(curl_slist *list, const char *text) {
    const Curl &c = curl();
    return c.slist_append ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist *list) {
    const Curl &c = curl();
    if (list && c.slist_free_all)
        c.slist_free_all(list);
}

} // extern "C"
