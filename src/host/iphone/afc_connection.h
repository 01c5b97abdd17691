#pragma once

#include "host/iphone/mobile_device_api.h"

#include <QByteArray>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mv::host::iphone {

// One open connection to a phone's file service. Any thread, one caller at a time.
// Destroying it closes it, so a connection is never left open by an early exit.
class AFCConnection {
public:
    // `onClose` runs once, when the connection closes.
    AFCConnection(MobileDeviceApi &api, ServiceRef service, AfcRef afc, std::function<void()> onClose = {})
        : m_api(api), m_service(service), m_afc(afc), m_onClose(std::move(onClose)) {}
    ~AFCConnection() { close(); }
    AFCConnection(const AFCConnection &) = delete;
    AFCConnection &operator=(const AFCConnection &) = delete;

    // The read size of `read`: 1 MiB.
    static constexpr std::size_t kChunk = 1 << 20;
    // The most names one listing keeps.
    static constexpr std::size_t kMaxNames = 1'000'000;

    // The names in a folder in the phone's order, without "." and "..". A failure
    // after the folder opened ends the listing quietly.
    std::vector<std::string> list(const std::string &path);
    // The same; `*complete` tells whether the listing reached its end.
    std::vector<std::string> list(const std::string &path, bool *complete);
    // The file-information keys of `path`; a repeated key keeps its later value.
    std::map<std::string, std::string> info(const std::string &path);
    // The whole file, or none when it holds more than `limit` bytes.
    std::optional<QByteArray> read(const std::string &path, std::size_t limit);
    // Reads the file in chunks of at most kChunk bytes, handing each to `sink` (which
    // may change it) until the end or until `sink` answers false; false then. An AFC
    // error is thrown.
    bool stream(const std::string &path, const std::function<bool(char *data, std::size_t size)> &sink);
    // Idempotent.
    void close();
    bool closed() const { return m_closed; }

private:
    MobileDeviceApi &m_api;
    ServiceRef m_service;
    AfcRef m_afc;
    std::function<void()> m_onClose;
    bool m_closed = false;
};

} // namespace mv::host::iphone
