#include "host/iphone/stat_cache.h"

#include "host/iphone/device_error.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <limits>

namespace mv::host::iphone {
namespace {

// One small object per file ever seen: far below this even for a huge camera roll.
constexpr qint64 kMaxFileBytes = 256 * 1024 * 1024;

std::optional<std::int64_t> int64Of(const nlohmann::json &v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

std::shared_ptr<StatCache> StatCache::forPhone(const QString &folder, const std::string &udid) {
    if (!isValidUdid(udid) || folder.isEmpty())
        return std::make_shared<StatCache>(QString());
    QDir dir(folder);
    if (!dir.exists() && !QDir().mkpath(folder))
        return std::make_shared<StatCache>(QString());
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return std::make_shared<StatCache>(dir.filePath(QString::fromStdString(udid) + QStringLiteral(".json")));
}

std::optional<std::map<QString, StatCache::Entry>> StatCache::decode(const QByteArray &bytes) {
    const nlohmann::json doc = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    std::map<QString, Entry> entries;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const nlohmann::json &v = it.value();
        if (!v.is_object() || !v.contains("size") || !v.contains("modified"))
            return std::nullopt;
        const std::optional<std::int64_t> size = int64Of(v["size"]), modified = int64Of(v["modified"]);
        if (!size || !modified)
            return std::nullopt;
        entries[QString::fromStdString(it.key())] = Entry{*size, *modified};
    }
    return entries;
}

QByteArray StatCache::encode(const std::map<QString, Entry> &entries) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto &[path, e] : entries)
        doc[path.toStdString()] = nlohmann::json{{"size", e.size}, {"modified", e.modified}};
    // Names from the phone may not be valid UTF-8 once more: replace, never throw.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

void StatCache::loadIfNeeded() {
    if (m_loaded)
        return;
    m_loaded = true;
    if (m_file.isEmpty())
        return;
    QFile f(m_file);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
        return;
    if (std::optional<std::map<QString, Entry>> read = decode(f.readAll())) {
        // Whatever was learned before the first read (nothing, in practice) wins.
        for (auto &[path, e] : *read)
            m_entries.emplace(path, e);
    } else {
        // A damaged file is replaced by what this process learns from now on.
        m_dirty = !m_entries.empty();
    }
}

std::optional<StatCache::Entry> StatCache::entry(const QString &path) {
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    auto it = m_entries.find(path);
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

void StatCache::record(const QString &path, Entry entry) {
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    m_entries[path] = entry;
    m_dirty = true;
}

int StatCache::forgetUnlisted(const QString &folder, const std::set<QString> &names) {
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    int dropped = 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const QString &path = it->first;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : path.left(slash);
        const QString name = slash < 0 ? path : path.mid(slash + 1);
        if (parent == folder && !names.count(name)) {
            it = m_entries.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    if (dropped > 0)
        m_dirty = true;
    return dropped;
}

void StatCache::save() {
    std::lock_guard guard(m_lock);
    if (!m_dirty)
        return;
    const QByteArray bytes = encode(m_entries);
    m_dirty = false;
    if (m_file.isEmpty())
        return;
    QSaveFile out(m_file);
    if (!out.open(QIODevice::WriteOnly))
        return;
    out.write(bytes);
    out.commit();
}

} // namespace mv::host::iphone
