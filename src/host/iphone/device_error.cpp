/*
 * Turns the phone library's values and statuses into plain booleans, texts and log lines, and
 * checks the form of a udid. The functions share no state; both error texts ask the library first
 * and have a fallback of their own.
 */
#include "host/iphone/device_error.h"

#include <QtGlobal>

#include <cstdio>

namespace mv::host::iphone {

std::optional<bool> numberAsBool(const LockdownValue &v) {
    if (const bool *b = std::get_if<bool>(&v))
        return *b;
    if (const std::int64_t *i = std::get_if<std::int64_t>(&v))
        return *i != 0;
    if (const double *d = std::get_if<double>(&v))
        return *d != 0.0;
    return std::nullopt;
}

// Points into `v`, so it lasts no longer than the value held there; null when `v` holds another
// type.
const std::string *textOf(const LockdownValue &v) { return std::get_if<std::string>(&v); }

std::string amdErrorText(MobileDeviceApi &api, Status status) {
    char hex[16];
    // The unsigned cast shows a negative status as its 32 bits: -1 prints as ffffffff.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
    return api.deviceErrorString(status).value_or("error") + " (0x" + hex + ")";
}

std::string afcErrorText(MobileDeviceApi &api, Status status) {
    if (std::optional<std::string> text = api.afcErrorString(status))
        return *text;
    return "AFC error " + std::to_string(status);
}

bool isValidUdid(const std::string &udid) {
    if (udid.empty() || udid.size() > 64)
        return false;
    for (const char c : udid) {
        // Plain ranges instead of isalnum, whose answer depends on the locale.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The line is passed as an argument, so a percent sign in it is printed and not read as a format.
void logLine(const std::string &line) { qInfo("%s", line.c_str()); }

} // namespace mv::host::iphone
