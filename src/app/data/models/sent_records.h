#pragma once

#include "photolib/asset.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace mv {

// What was sent to one destination: each asset id with the time its record was
// written (ms since the epoch). An asset id names a path in the library, and a
// path can get another photo (a camera restarts its numbering, the old files were
// moved away): a record covers an asset only while the asset's file was put in
// place before the record was written. So an unchanged photo is never sent twice,
// a replaced one is sent once more, and telling them apart reads no file.
//
// A job loads the records of its destination once, up to hundreds of thousands:
// the ids are kept back to back as UTF-8 with an open-addressing index over them,
// so loading costs no allocation per record.
class SentRecords {
public:
    SentRecords() = default;

    // Adds a record; a later one for the same id replaces the earlier. Ids are kept as
    // the database stores them (UTF-8, with a non-UTF-8 file name's bytes as they were).
    void add(QByteArrayView utf8Id, std::int64_t sentAtMs);
    void add(const QString &id, std::int64_t sentAtMs);
    void reserve(qsizetype records);

    std::optional<std::int64_t> sentAt(const QString &id) const;
    bool contains(const QString &id) const { return sentAt(id).has_value(); }
    bool covers(const photolib::Asset &asset) const;

    qsizetype size() const { return qsizetype(m_entries.size()); }
    bool isEmpty() const { return m_entries.empty(); }

    // The asset's change time in whole ms, rounded up: a record written within the
    // same millisecond as the change does not cover it.
    static std::int64_t changedMs(const photolib::Asset &asset) {
        return asset.changedNs <= 0 ? 0 : (asset.changedNs + 999'999) / 1'000'000;
    }

private:
    struct Entry {
        qsizetype offset;
        qsizetype length;
        std::int64_t sentAt;
    };
    // The slot of `utf8Id`: where it is, or the empty slot where it would go.
    std::size_t slotOf(QByteArrayView utf8Id, std::size_t hash) const;
    void grow();

    QByteArray m_ids;
    std::vector<Entry> m_entries;
    std::vector<std::uint32_t> m_slots; // entry index + 1; 0 is empty
};

} // namespace mv
