/*
 * Lists folders, reads file information and streams files over one AFC connection, using the
 * library calls of the given API object. A request opens a handle, loops until the library reports
 * an end or an error, and closes the handle; a failed open throws an AFCError with the phone path.
 * Reading a whole file is built on the chunked stream.
 */
#include "host/iphone/afc_connection.h"

#include "host/iphone/device_error.h"

#include <algorithm>

namespace mv::host::iphone {

std::vector<std::string> AFCConnection::list(const std::string &path) { return list(path, nullptr); }

std::vector<std::string> AFCConnection::list(const std::string &path, bool *complete) {
    // Starts false so that a failed open, a read error and the name limit all leave it so; only a
    // successful read without a name, the end of the folder, makes it true.
    if (complete)
        *complete = false;
    DirRef dir = 0;
    const Status status = m_api.directoryOpen(m_afc, path, &dir);
    if (status != 0 || dir == 0)
        throw AFCError(status, path, afcErrorText(m_api, status));
    std::vector<std::string> names;
    for (;;) {
        std::optional<std::string> name;
        if (m_api.directoryRead(m_afc, dir, &name) != 0)
            break;
        if (!name) {
            if (complete)
                *complete = true;
            break;
        }
        if (*name == "." || *name == "..")
            continue;
        // A phone that never ends a listing gets a cut-short one.
        if (names.size() >= kMaxNames)
            break;
        names.push_back(std::move(*name));
    }
    m_api.directoryClose(m_afc, dir);
    return names;
}

std::map<std::string, std::string> AFCConnection::info(const std::string &path) {
    InfoRef it = 0;
    const Status status = m_api.fileInfoOpen(m_afc, path, &it);
    if (status != 0 || it == 0)
        throw AFCError(status, path, afcErrorText(m_api, status));
    std::map<std::string, std::string> keys;
    for (;;) {
        std::optional<std::string> key, value;
        // A failure or a missing half of a pair ends the loop, and the keys read so far are
        // returned.
        if (m_api.keyValueRead(it, &key, &value) != 0 || !key || !value)
            break;
        keys[*key] = std::move(*value);
    }
    m_api.keyValueClose(it);
    return keys;
}

std::optional<QByteArray> AFCConnection::read(const std::string &path, std::size_t limit) {
    QByteArray bytes;
    const bool whole = stream(path, [&](char *data, std::size_t length) {
        bytes.append(data, static_cast<qsizetype>(length));
        // Checked after the append: a file of exactly `limit` bytes passes, and a larger one stops
        // within one chunk past the limit.
        return static_cast<std::size_t>(bytes.size()) <= limit;
    });
    if (!whole)
        return std::nullopt;
    return bytes;
}

bool AFCConnection::stream(const std::string &path, const std::function<bool(char *, std::size_t)> &sink) {
    FileRef file = 0;
    Status status = m_api.fileOpen(m_afc, path, &file);
    if (status != 0)
        throw AFCError(status, path, afcErrorText(m_api, status));
    std::vector<char> buffer(kChunk);
    bool whole = true;
    for (;;) {
        std::size_t length = kChunk;
        status = m_api.fileRead(m_afc, file, buffer.data(), &length);
        if (status != 0) {
            // The handle is closed by hand before the throw, as nothing else would close it.
            m_api.fileClose(m_afc, file);
            throw AFCError(status, path, afcErrorText(m_api, status));
        }
        if (length == 0)
            break;
        // A library that answers more than asked would overrun the buffer.
        if (!sink(buffer.data(), std::min(length, kChunk))) {
            whole = false;
            break;
        }
    }
    m_api.fileClose(m_afc, file);
    return whole;
}

void AFCConnection::close() {
    if (m_closed)
        return;
    // Set before `m_onClose` runs, so a callback that calls close again returns at once.
    m_closed = true;
    if (m_onClose)
        m_onClose();
    m_api.afcClose(m_afc);
    m_api.invalidateService(m_service);
}

} // namespace mv::host::iphone
