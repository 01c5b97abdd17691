#pragma once

#include "host/iphone/mobile_device_api.h"

#include <stdexcept>
#include <string>

namespace mv::host::iphone {

// A failed phone request, as one sentence for the user.
class DeviceError : public std::runtime_error {
public:
    explicit DeviceError(const std::string &description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// A failed operation of the phone's file service: its status and the phone path.
class AFCError : public std::runtime_error {
public:
    AFCError(Status code, std::string path, const std::string &text)
        : std::runtime_error(text + ": " + path), m_code(code), m_path(std::move(path)) {}
    Status code() const { return m_code; }
    const std::string &path() const { return m_path; }
    std::string description() const { return what(); }

private:
    Status m_code;
    std::string m_path;
};

// The texts of the library's statuses in every message and log line of the link:
// the library's own text (or "error"), then the status as unsigned 32-bit hex.
std::string amdErrorText(MobileDeviceApi &api, Status status);
// The library's text of an AFC status, else "AFC error <code>".
std::string afcErrorText(MobileDeviceApi &api, Status status);

// A udid as the link accepts it: [0-9A-Za-z-]{1,64}. It later names files.
bool isValidUdid(const std::string &udid);

// The link's log: "Murnavelle ..." lines through Qt's message handler.
void logLine(const std::string &line);

} // namespace mv::host::iphone
