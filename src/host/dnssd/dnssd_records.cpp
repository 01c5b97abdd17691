/*
 * Converts between App's TXT map and "key=value" entries, and picks the address to report for an
 * instance. Writing is all or nothing, while reading skips just the entries it cannot use.
 */
#include "host/dnssd/dnssd_records.h"

#include <QHostAddress>
#include <QStringDecoder>

#include <set>

namespace mv::host {
namespace {

std::optional<QString> strictUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error instead of holding it for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isDottedQuad(const QString &text) {
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol &&
           text.count(QLatin1Char('.')) == 3;
}

} // namespace

// The first address that is not link-local wins; otherwise the first link-local one, or none.
std::optional<QString> pickAddress(const QStringList &addresses) {
    std::optional<QString> first;
    for (const QString &address : addresses) {
        if (!isDottedQuad(address))
            continue;
        if (!address.startsWith(QLatin1String("169.254.")))
            return address;
        if (!first)
            first = address;
    }
    return first;
}

std::vector<QByteArray> txtEntries(const Value &txt) {
    const ValueMap *map = txt.map();
    if (!map)
        return {};
    std::vector<QByteArray> entries;
    for (const auto &[key, value] : *map) {
        const QString *k = key.string();
        const QString *v = value.string();
        // One unusable pair empties the whole result.
        if (!k || !v)
            return {};
        const QByteArray keyBytes = k->toUtf8();
        if (keyBytes.isEmpty() || keyBytes.contains('='))
            return {};
        QByteArray entry = keyBytes + '=' + v->toUtf8();
        if (entry.size() > kMaxTxtEntry)
            return {};
        entries.push_back(std::move(entry));
    }
    return entries;
}

ValueMap txtMap(const std::vector<QByteArray> &entries) {
    ValueMap map;
    std::set<QString> seen;
    for (const QByteArray &entry : entries) {
        const qsizetype eq = entry.indexOf('=');
        const std::optional<QString> key = strictUtf8(eq < 0 ? entry : entry.left(eq));
        // The first entry for a key wins, even if its value then proves unreadable: "a=1", "a=2",
        // "b" gives a as "1" and b as empty text.
        if (!key || key->isEmpty() || !seen.insert(*key).second)
            continue;
        const std::optional<QString> value = strictUtf8(eq < 0 ? QByteArray() : entry.mid(eq + 1));
        if (!value)
            continue;
        map.emplace_back(Value(*key), Value(*value));
    }
    return map;
}

} // namespace mv::host
