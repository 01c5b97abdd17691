#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace mv::host::iphone {

// A phone's file sizes and dates as once learned, kept in "<udid>.json" so a rescan
// asks the phone only about files it has not seen. Every method takes the lock itself.
class StatCache {
public:
    struct Entry {
        std::int64_t size = 0;
        std::int64_t modified = 0; // ms since 1970; 0 when the phone gave no date
        friend bool operator==(const Entry &, const Entry &) = default;
    };

    // The cache of `udid` in `folder` ("iphone-files"), made owner-only when missing.
    // A udid that could not name a file, or a folder that cannot be made, gives a
    // cache that lives in memory only.
    static std::shared_ptr<StatCache> forPhone(const QString &folder, const std::string &udid);
    // `file` empty: in memory only.
    explicit StatCache(QString file) : m_file(std::move(file)) {}

    const QString &file() const { return m_file; }

    std::optional<Entry> entry(const QString &path);
    void record(const QString &path, Entry entry);
    // After `folder` (relative to "/DCIM", "" for itself) was listed to its end:
    // forgets its files whose names were not listed. The number forgotten.
    int forgetUnlisted(const QString &folder, const std::set<QString> &names);
    // Writes the file when something changed since the last save.
    void save();

    // The file's text, for tests; none when it does not decode.
    static std::optional<std::map<QString, Entry>> decode(const QByteArray &bytes);
    static QByteArray encode(const std::map<QString, Entry> &entries);

private:
    void loadIfNeeded();

    const QString m_file;
    std::mutex m_lock;
    std::map<QString, Entry> m_entries;
    bool m_loaded = false;
    bool m_dirty = false;
};

} // namespace mv::host::iphone
