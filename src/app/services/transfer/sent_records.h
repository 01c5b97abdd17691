#pragma once

#include "photolib/asset.h"

#include <QHash>
#include <QString>

#include <cstdint>

namespace mv {

// What was sent to one destination: each asset id with the time its record was
// written (ms since the epoch). An asset id names a path in the library, and a
// path can get another photo (a camera restarts its numbering, the old files were
// moved away): a record covers an asset only while the asset's file was put in
// place before the record was written. So an unchanged photo is never sent twice,
// a replaced one is sent once more, and telling them apart reads no file.
class SentRecords {
public:
    SentRecords() = default;
    explicit SentRecords(QHash<QString, std::int64_t> sentAt) : m_sentAt(std::move(sentAt)) {}

    bool covers(const photolib::Asset &asset) const {
        const auto found = m_sentAt.constFind(asset.id);
        if (found == m_sentAt.cend())
            return false;
        return asset.changedNs <= 0 || changedMs(asset) <= *found;
    }

    qsizetype size() const { return m_sentAt.size(); }
    bool isEmpty() const { return m_sentAt.isEmpty(); }

    // The asset's change time in whole ms, rounded up: a record written within the
    // same millisecond as the change does not cover it.
    static std::int64_t changedMs(const photolib::Asset &asset) {
        return asset.changedNs <= 0 ? 0 : (asset.changedNs + 999'999) / 1'000'000;
    }

private:
    QHash<QString, std::int64_t> m_sentAt;
};

} // namespace mv
