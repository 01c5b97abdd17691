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

// Reads the file's one shape, {path: {"size": n, "modified": n}}, straight into the
// entries: nothing deeper than that shape is ever built, so a damaged file of nested
// brackets is refused at its third level instead of growing a tree of its own size.
class EntriesReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::map<QString, StatCache::Entry> entries;

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t v) override { return field(v); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        return field(static_cast<std::int64_t>(v));
    }
    bool number_float(number_float_t, const string_t &) override { return other(); }
    bool string(string_t &) override { return other(); }
    bool binary(binary_t &) override { return other(); }
    bool start_object(std::size_t) override {
        if (m_depth > 1)
            return false;
        if (++m_depth == 2)
            m_size = m_modified = std::nullopt;
        return true;
    }
    bool key(string_t &k) override {
        if (m_depth == 1)
            m_path = std::move(k);
        else
            m_field = std::move(k);
        return true;
    }
    bool end_object() override {
        if (m_depth == 2) {
            if (!m_size || !m_modified)
                return false;
            entries[QString::fromStdString(m_path)] = StatCache::Entry{*m_size, *m_modified};
        }
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    // A further member of an entry is ignored; a size or a date must be an integer.
    bool other() const { return m_depth == 2 && m_field != "size" && m_field != "modified"; }
    bool field(std::int64_t v) {
        if (m_depth != 2)
            return false;
        if (m_field == "size")
            m_size = v;
        else if (m_field == "modified")
            m_modified = v;
        return true;
    }

    int m_depth = 0;
    std::string m_path;
    std::string m_field;
    std::optional<std::int64_t> m_size;
    std::optional<std::int64_t> m_modified;
};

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
    EntriesReader reader;
    if (!nlohmann::json::sax_parse(bytes.constBegin(), bytes.constEnd(), &reader))
        return std::nullopt;
    return std::move(reader.entries);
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
    // A damaged file counts as empty; the next save replaces it with what this process
    // learns from now on.
    if (std::optional<std::map<QString, Entry>> read = decode(f.readAll()))
        m_entries = std::move(*read);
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
    // A folder's files sit together in the sorted map, from "<folder>/" on; the top
    // level's are spread out, so that one is a walk over all.
    const QString prefix = folder.isEmpty() ? QString() : folder + QLatin1Char('/');
    auto it = folder.isEmpty() ? m_entries.begin() : m_entries.lower_bound(prefix);
    while (it != m_entries.end()) {
        const QString &path = it->first;
        if (!folder.isEmpty() && !path.startsWith(prefix))
            break;
        const QStringView name = QStringView(path).mid(prefix.size());
        if (!name.contains(QLatin1Char('/')) && !names.count(name.toString())) {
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
