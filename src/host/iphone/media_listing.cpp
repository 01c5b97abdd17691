// Folder listings, the media scan and the sizing of their files.

#include "host/iphone/media_requests.h"

#include "clock/clock.h"
#include "host/iphone/afc_connection.h"
#include "host/iphone/device_error.h"
#include "host/iphone/iphone.h"
#include "host/iphone/work_queues.h"
#include "photolib/native_name.h"

#include <QChar>

#include <algorithm>
#include <exception>
#include <latch>
#include <limits>
#include <set>

namespace mv::host::iphone {
namespace {

constexpr std::int64_t kSizingEventGapMs = 80;

std::string phonePath(const QString &relative) {
    return relative.isEmpty() ? std::string("/DCIM") : "/DCIM/" + phoneBytes(relative);
}

// The mark of an escaped byte in an id: U+FFFD, then the byte in two hex digits; a
// U+FFFD of the name itself is two marks.
constexpr char16_t kMark = QChar::ReplacementCharacter;

// Upper case only, as nameId writes its digits; a lower-case digit makes no escape.
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Undoes nameId for one path segment. Whatever is not an exact escape is taken as the plain UTF-8
// text of the segment, so a malformed id raises no error here.
std::string segmentBytes(QStringView segment) {
    std::string text = segment.toString().toStdString();
    if (!segment.contains(QChar(kMark)))
        return text;
    // Back to the round-trip form of the name (escaped bytes as lone surrogates).
    QString name;
    name.reserve(segment.size());
    for (qsizetype i = 0; i < segment.size(); ++i) {
        if (segment[i] != QChar(kMark)) {
            name += segment[i];
        } else if (i + 1 < segment.size() && segment[i + 1] == QChar(kMark)) {
            name += QChar(kMark);
            ++i;
        } else {
            // An escape needs two more characters. With fewer, `high` is -1 and `low` follows it,
            // so the test below falls back to the plain text.
            const int high = i + 2 < segment.size() ? hexDigit(segment[i + 1]) : -1;
            const int low = high >= 0 ? hexDigit(segment[i + 2]) : -1;
            // Only bytes of 0x80 and above are ever escaped.
            if (low < 0 || high < 8)
                return text;
            // Digits E and 9 give 14 * 16 + 9 = 233, and so U+DCE9, which stands for the byte
            // 0xE9.
            name += QChar(char16_t(0xDC00 + high * 16 + low));
            i += 2;
        }
    }
    const std::optional<QByteArray> bytes = photolib::nativeName(name);
    if (!bytes)
        return text;
    // Encoding the bytes again must give the same segment. Otherwise several ids could stand for
    // one file, and the cached sizes are kept by id.
    std::string raw = bytes->toStdString();
    // Only the one escaped form of a name that is not UTF-8 stands for it.
    return nameId(raw) == segment ? raw : text;
}

// An entry whose info fails or has no st_ifmt counts as no folder, so one odd entry doesn't fail
// the whole listing.
bool isFolder(AFCConnection &connection, const std::string &path) {
    try {
        const std::map<std::string, std::string> info = connection.info(path);
        auto it = info.find("st_ifmt");
        return it != info.end() && it->second == "S_IFDIR";
    } catch (const AFCError &) {
        return false;
    }
}

} // namespace

// A name without raw bytes is its own id. In any other name the raw bytes are spelled out, because
// a lone surrogate can't be written as UTF-8 and would be lost once the id travels as text.
// phoneBytes turns the id back.
QString nameId(const std::string &bytes) {
    const QString name = photolib::nameFromNative(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!photolib::holdsRawBytes(name))
        return name;
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    QString id;
    id.reserve(name.size() + 8);
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // A proper pair is one character above U+FFFF and is copied whole; its low half alone
        // would be mistaken for an escaped byte.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode())) {
            id += name[i];
            id += name[++i];
        } else if (u == kMark) {
            id += QChar(kMark);
            id += QChar(kMark);
        } else if (QChar::isLowSurrogate(u)) {
            // U+DCE9 gives 0xE9, written as the mark, E and 9. The digit table has sixteen
            // entries, so this relies on lone low surrogates ending at U+DCFF.
            const int b = u - 0xDC00;
            id += QChar(kMark);
            id += QChar(kDigits[b >> 4]);
            id += QChar(kDigits[b & 15]);
        } else {
            id += name[i];
        }
    }
    return id;
}

// Works segment by segment, so a segment that falls back to plain text doesn't change how its
// neighbours are read. Slashes are kept as they stand, and an empty path gives empty bytes.
std::string phoneBytes(QStringView path) {
    std::string out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), from);
        // A length of -1 takes everything after the last slash.
        out += segmentBytes(path.mid(from, slash < 0 ? -1 : slash - from));
        if (slash < 0)
            return out;
        out += '/';
        from = slash + 1;
    }
}

// A name is joined into a path as one segment, so a slash or a dot name would lead to another
// folder. scanMedia also relies on names not being empty when it reads their first character.
bool isUsableName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The part after the last dot, without the dot. A leading or trailing dot makes no extension:
// ".trash" and "IMG." give nothing, "a.tar.gz" gives "gz".
QString pathExtension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return QString();
    return name.mid(dot + 1);
}

// The first run of digits, used as a sort key: "IMG_0042.HEIC" gives 42. It reads whole code
// points, so a digit above U+FFFF is seen as one. No digits, a run with other than ASCII digits,
// or a number too large for int64 gives 0.
std::int64_t fileNumber(const QString &name) {
    const QList<uint> points = name.toUcs4();
    auto first = std::find_if(points.begin(), points.end(), [](uint c) { return QChar::isNumber(char32_t(c)); });
    if (first == points.end())
        return 0;
    std::int64_t value = 0;
    for (auto it = first; it != points.end() && QChar::isNumber(char32_t(*it)); ++it) {
        if (*it < '0' || *it > '9')
            return 0;
        const int digit = static_cast<int>(*it - '0');
        // Tested before the multiplication, which would overflow otherwise.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// One connection per full 40 files, from 1 to 8: 79 files get one, 80 get two, and 320 or more get
// eight.
int sizingWorkers(int pending) {
    if (pending < 40)
        return 1;
    return std::min(pending / 40, 8);
}

// The whole text must be decimal digits after an optional sign. Empty text, a lone sign, a space
// or a number outside int64 gives none.
std::optional<std::int64_t> decimalInt64(const std::string &text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated negatively, so the int64 minimum reads too.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // The division rounds toward zero. At -922337203685477580 the digit 8 still passes and
        // gives exactly the minimum, while for 9 the bound is -922337203685477579, so the number
        // is refused.
        if (value < (kMin + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The minimum has no positive counterpart in int64, so negating it would overflow.
    if (value == kMin)
        return std::nullopt;
    return -value;
}

// Without a readable size there is no entry. A missing or unreadable date only leaves `modified`
// at 0, which toValue leaves out.
std::optional<StatCache::Entry> statEntry(const std::map<std::string, std::string> &info) {
    auto size = info.find("st_size");
    if (size == info.end())
        return std::nullopt;
    const std::optional<std::int64_t> bytes = decimalInt64(size->second);
    if (!bytes)
        return std::nullopt;
    std::int64_t modified = 0;
    auto date = info.find("st_birthtime");
    if (date == info.end())
        date = info.find("st_mtime");
    if (date != info.end()) {
        // From nanoseconds to milliseconds: 1700000000123456789 becomes 1700000000123.
        if (const std::optional<std::int64_t> ns = decimalInt64(date->second))
            modified = *ns / 1000000;
    }
    return StatCache::Entry{*bytes, modified};
}

void MediaRequests::emitScan(IPhone &phone, const char *stage, std::optional<std::int64_t> done,
                             std::optional<std::int64_t> total) {
    if (!m_services.emit)
        return;
    ValueMap event{{"type", "iphoneScan"}, {"udid", QString::fromStdString(phone.udid())}, {"stage", stage}};
    if (done)
        event.set("done", static_cast<long long>(*done));
    if (total)
        event.set("total", static_cast<long long>(*total));
    m_services.emit(event);
}

std::vector<std::string> MediaRequests::listFolder(IPhone &phone, AFCConnection &connection, const std::string &folder,
                                                   const std::optional<QString> &relative) {
    bool complete = false;
    std::vector<std::string> names = connection.list(folder, &complete);
    // Stable, so the usable names keep the order the phone gave them.
    const auto unusable = std::stable_partition(names.begin(), names.end(), isUsableName);
    const auto skipped = names.end() - unusable;
    names.erase(unusable, names.end());
    if (skipped > 0)
        logLine("Murnavelle iPhone " + phone.udid() + ": skipped " + std::to_string(skipped) + " unusable names in " +
                folder);
    // Only a complete listing may drop cached entries: after a partial one, files that merely went
    // unlisted would lose their sizes.
    if (complete && relative) {
        std::set<QString> listed;
        for (const std::string &n : names)
            listed.insert(nameId(n));
        stats(phone.udid())->forgetUnlisted(*relative, listed);
    }
    return names;
}

std::vector<MediaRequests::Entry> MediaRequests::listChildren(const QString &path, IPhone &phone,
                                                              AFCConnection &connection) {
    const std::string folder = phonePath(path);
    const std::vector<std::string> names = listFolder(phone, connection, folder, path);
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (const std::string &raw : names) {
        const QString id = nameId(raw);
        const QString name = QString::fromStdString(raw);
        const QString relative = path.isEmpty() ? id : path + QLatin1Char('/') + id;
        // The phone is asked by its raw bytes; the id is only for the outside.
        const std::string full = folder + "/" + raw;
        Entry e;
        e.path = relative;
        e.name = name;
        // At the top each entry is asked about, and folders are counted. Below it only names
        // without an extension cost a request, so a folder full of photos doesn't need one for
        // each file.
        if (path.isEmpty()) {
            e.dir = isFolder(connection, full);
            if (e.dir) {
                // A folder that can't be counted stays in the list without a count.
                try {
                    e.count = static_cast<std::int64_t>(connection.list(full).size());
                } catch (const AFCError &) {
                }
            }
        } else if (pathExtension(name).isEmpty()) {
            e.dir = isFolder(connection, full);
        }
        entries.push_back(std::move(e));
    }
    sizeEntries(entries, phone, connection);
    return entries;
}

std::vector<MediaRequests::Entry> MediaRequests::scanMedia(IPhone &phone, AFCConnection &connection) {
    emitScan(phone, "listing");
    struct Item {
        std::string folder; // compared as UTF-8 bytes, which is code-point order
        std::int64_t number;
        Entry entry;
    };
    std::vector<Item> items;
    // The empty QString is a given path, the top folder, and not "none", so stale entries are
    // dropped at this level too.
    for (const std::string &folder : listFolder(phone, connection, "/DCIM", QString())) {
        // A name with a dot is taken for a file, which spares a request per entry to find out.
        if (folder.find('.') != std::string::npos)
            continue;
        const QString qfolder = nameId(folder);
        std::vector<std::string> names;
        try {
            names = listFolder(phone, connection, "/DCIM/" + folder, qfolder);
        } catch (const AFCError &e) {
            // One folder the phone will not list costs its own files, not the scan.
            if (IPhone::reconnects(e.code()))
                throw;
            logLine("Murnavelle iPhone " + phone.udid() + ": skipped a folder it could not list, " + e.description());
            continue;
        }
        for (const std::string &raw : names) {
            if (raw.front() == '.')
                continue;
            const QString name = QString::fromStdString(raw);
            if (pathExtension(name).isEmpty())
                continue;
            Entry e;
            e.path = qfolder + QLatin1Char('/') + nameId(raw);
            e.name = name;
            items.push_back(Item{folder, fileNumber(name), std::move(e)});
        }
    }
    // Both keys descend: 101APPLE/IMG_0002 comes before 101APPLE/IMG_0001, and both before
    // 100APPLE/IMG_0999. Files with the same number, such as a photo and its video, keep their
    // listing order because the sort is stable.
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.folder != b.folder)
            return a.folder > b.folder;
        return a.number > b.number;
    });
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (Item &item : items)
        entries.push_back(std::move(item.entry));
    // Sized after the sort, since the results find their entries by index.
    sizeEntries(entries, phone, connection);
    return entries;
}

// One sizing step: its connections, its results and its progress.
struct MediaRequests::Pass {
    IPhone &phone;
    StatCache &cache;
    std::vector<std::pair<std::size_t, QString>> pending;
    std::vector<AFCConnection *> pool;
    // Guards `results`, `lastEventMs` and `lost` while the workers run. `pending` and `pool` are
    // filled before the first worker starts and only read after that.
    std::mutex lock;
    std::map<std::size_t, StatCache::Entry> results;
    std::int64_t lastEventMs = 0;
    // The first lost connection: the pass stops and the request fails with it.
    std::exception_ptr lost;
};

void MediaRequests::sizingWorker(Pass &pass, int k) {
    const std::size_t n = pass.pending.size();
    const std::size_t p = pass.pool.size();
    AFCConnection &connection = *pass.pool[static_cast<std::size_t>(k)];
    // Worker k takes each p-th file from k on: with 3 connections and 8 files, worker 1 sizes
    // files 1, 4 and 7. No two workers share a file or a connection.
    for (std::size_t j = static_cast<std::size_t>(k); j < n; j += p) {
        const auto &[index, path] = pass.pending[j];
        std::optional<StatCache::Entry> entry;
        try {
            entry = statEntry(connection.info(phonePath(path)));
        } catch (const AFCError &e) {
            // One file that cannot be sized goes without a size; a lost connection
            // would leave every file after it without one, so it fails the request.
            if (!IPhone::reconnects(e.code()))
                continue;
            std::lock_guard guard(pass.lock);
            if (!pass.lost)
                pass.lost = std::current_exception();
            return;
        }
        if (!entry)
            continue;
        // Called outside the pass lock by several workers at once, so `record` must bear
        // concurrent calls.
        pass.cache.record(path, *entry);
        std::int64_t done = 0;
        bool send = false;
        {
            std::lock_guard guard(pass.lock);
            // Another worker lost its connection, so this one ends after the request it was in.
            if (pass.lost)
                return;
            pass.results[index] = *entry;
            done = static_cast<std::int64_t>(pass.results.size());
            const std::int64_t now = m_clock.monotonicMs();
            if (now - pass.lastEventMs > kSizingEventGapMs) {
                pass.lastEventMs = now;
                send = true;
            }
        }
        // Sent without the lock, so a slow receiver doesn't hold up the other workers; counts from
        // two workers may therefore arrive out of order.
        if (send)
            emitScan(pass.phone, "sizing", done, static_cast<std::int64_t>(n));
    }
}

// Takes what the cache knows and asks the phone for the rest, over several connections when there
// are many files. Runs on the phone's queue, which openAFC requires, and keeps it until all
// workers have ended.
void MediaRequests::sizeEntries(std::vector<Entry> &entries, IPhone &phone, AFCConnection &connection) {
    const std::shared_ptr<StatCache> cache = stats(phone.udid());
    Pass pass{phone, *cache, {}, {}, {}, {}, 0, {}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry &e = entries[i];
        if (e.dir)
            continue;
        if (std::optional<StatCache::Entry> known = cache->entry(e.path))
            e.stat = known;
        else
            pass.pending.emplace_back(i, e.path);
    }
    const int n = static_cast<int>(pass.pending.size());
    if (n == 0) {
        // Writes only when a complete listing dropped stale entries.
        cache->save();
        return;
    }
    emitScan(phone, "sizing", 0, n);

    const int wanted = sizingWorkers(n);
    std::vector<std::unique_ptr<AFCConnection>> opened;
    // The control connection is the caller's; a failed open that ended the session
    // took it away, and the pass then runs on one of its own.
    AFCConnection *first = &connection;
    // The control connection counts as one: 120 files want three workers, so two more are opened.
    // If one won't open, the pass makes do with those it has.
    while (static_cast<int>(opened.size()) + 1 < wanted) {
        try {
            opened.push_back(phone.openAFC());
        } catch (const std::exception &) {
            if (!phone.hasControl()) {
                first = nullptr;
                // These were opened through the session that has just ended, so they go with it.
                opened.clear();
            }
            break;
        }
    }
    if (!first) {
        try {
            opened.insert(opened.begin(), phone.openAFC());
        } catch (const std::exception &) {
            // Not even one connection can be had, so the list goes out with the cached sizes
            // alone.
            return;
        }
    } else {
        pass.pool.push_back(first);
    }
    for (auto &c : opened)
        pass.pool.push_back(c.get());

    const int workers = static_cast<int>(pass.pool.size());
    pass.lastEventMs = m_clock.monotonicMs();
    if (m_services.transfers) {
        // Every worker runs on the transfers queue, worker 0 on the control connection;
        // the phone's queue waits here, so nothing else uses that connection meanwhile.
        std::latch ended(workers);
        for (int k = 0; k < workers; ++k) {
            const bool queued = m_services.transfers->post([this, &pass, &ended, k] {
                sizingWorker(pass, k);
                ended.count_down();
            });
            // A refused worker must still be counted, or the wait below would not end. Its share
            // of the files goes without sizes.
            if (!queued)
                ended.count_down();
        }
        // `pass` and `ended` live on this stack frame, so no worker may outlast this wait.
        ended.wait();
    } else {
        for (int k = 0; k < workers; ++k)
            sizingWorker(pass, k);
    }

    // Saved before a lost connection is reported, so the sizes fetched so far spare the next
    // attempt their requests.
    cache->save();
    if (pass.lost) {
        for (auto &c : opened)
            c->close();
        // Thrown again on the caller's thread, where a caller inside withControlAFC gets its one
        // attempt with a new session.
        std::rethrow_exception(pass.lost);
    }
    emitScan(phone, "arranging", n, n);
    for (const auto &[index, stat] : pass.results)
        entries[index].stat = stat;
    for (auto &c : opened)
        c->close();
}

// Unknown values are left out and not sent as 0, so an empty file, with a size of 0, differs from
// one that could not be sized.
Value MediaRequests::toValue(const std::vector<Entry> &entries) {
    ValueList list;
    list.reserve(entries.size());
    for (const Entry &e : entries) {
        ValueMap m{{"path", e.path}, {"name", e.name}, {"dir", e.dir}};
        if (e.count)
            m.set("count", static_cast<long long>(*e.count));
        if (e.stat) {
            m.set("size", static_cast<long long>(e.stat->size));
            if (e.stat->modified > 0)
                m.set("modified", static_cast<long long>(e.stat->modified));
        }
        list.emplace_back(std::move(m));
    }
    return list;
}

Value MediaRequests::children(IPhone &phone, AFCConnection &control, const QString &path) {
    return toValue(listChildren(path, phone, control));
}

Value MediaRequests::media(IPhone &phone, AFCConnection &control) { return toValue(scanMedia(phone, control)); }

} // namespace mv::host::iphone
