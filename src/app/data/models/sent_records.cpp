/*
 * Keeps sent ids in one byte buffer and finds them through a hash table with linear probing.
 * Adding and looking up both turn an id into its stored bytes, hash them and walk the slots to a
 * match or an empty slot. The slots hold positions in the entry list, and the entries hold offsets
 * into the buffer, so either can be reallocated without breaking the index.
 */
#include "app/data/models/sent_records.h"

#include "photolib/native_name.h"

#include <QHashFunctions>
#include <QVarLengthArray>

namespace mv {
namespace {

std::size_t hashOf(QByteArrayView bytes) { return qHash(bytes, 0x9e3779b9U); }

// The bytes an id is stored as (the database stores them so).
QByteArray keyOf(const QString &id) {
    if (std::optional<QByteArray> bytes = photolib::nativeName(id))
        return *std::move(bytes);
    return id.toUtf8();
}

} // namespace

void SentRecords::reserve(qsizetype records) {
    m_entries.reserve(std::size_t(records));
    m_ids.reserve(records * 32);
    std::size_t slots = 16;
    // Keeps the slot count a power of two and at least twice the records: 100 records give 256
    // slots.
    while (slots < std::size_t(records) * 2)
        slots *= 2;
    if (slots > m_slots.size()) {
        // A new size changes the mask and so the home slot of an id; each entry has to be placed
        // again.
        m_slots.assign(slots, 0);
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const Entry &e = m_entries[i];
            const QByteArrayView id(m_ids.constData() + e.offset, e.length);
            m_slots[slotOf(id, hashOf(id))] = std::uint32_t(i + 1);
        }
    }
}

// Asking for as many records as there are slots doubles the table, and an empty one starts at 32
// slots.
void SentRecords::grow() { reserve(qsizetype(std::max<std::size_t>(m_slots.size(), 16))); }

std::size_t SentRecords::slotOf(QByteArrayView utf8Id, std::size_t hash) const {
    // The mask works only for a power of two, and the table must not be empty.
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t index = m_slots[slot];
        if (index == 0)
            return slot;
        const Entry &e = m_entries[index - 1];
        if (e.length == utf8Id.size() && QByteArrayView(m_ids.constData() + e.offset, e.length) == utf8Id)
            return slot;
    }
}

void SentRecords::add(QByteArrayView utf8Id, std::int64_t sentAtMs) {
    // At most half full, so a probe always ends at an empty slot soon.
    if ((m_entries.size() + 1) * 2 > m_slots.size())
        grow();
    // Looked up after growing, since a rebuild would make an earlier slot number stale.
    const std::size_t slot = slotOf(utf8Id, hashOf(utf8Id));
    if (const std::uint32_t index = m_slots[slot]) {
        m_entries[index - 1].sentAt = sentAtMs;
        return;
    }
    // The offset is the buffer's length before the append, so this line must come first.
    m_entries.push_back(Entry{m_ids.size(), utf8Id.size(), sentAtMs});
    m_ids.append(utf8Id);
    m_slots[slot] = std::uint32_t(m_entries.size());
}

void SentRecords::add(const QString &id, std::int64_t sentAtMs) { add(QByteArrayView(keyOf(id)), sentAtMs); }

std::optional<std::int64_t> SentRecords::sentAt(const QString &id) const {
    // Without this test, a lookup before the first add would probe a table with no slots.
    if (m_entries.empty())
        return std::nullopt;
    // A selection asks for every asset of the library: a plain ASCII id (the usual
    // one) is looked up from a buffer on the stack, without an allocation.
    QVarLengthArray<char, 256> ascii;
    bool plain = true;
    for (const QChar c : id) {
        if (c.unicode() == 0 || c.unicode() >= 0x80) {
            plain = false;
            break;
        }
        ascii.append(char(c.unicode()));
    }
    QByteArray converted;
    if (!plain)
        converted = keyOf(id);
    const QByteArrayView utf8 = plain ? QByteArrayView(ascii.constData(), ascii.size()) : QByteArrayView(converted);
    const std::uint32_t index = m_slots[slotOf(utf8, hashOf(utf8))];
    if (index == 0)
        return std::nullopt;
    return m_entries[index - 1].sentAt;
}

bool SentRecords::covers(const photolib::Asset &asset) const {
    const std::optional<std::int64_t> at = sentAt(asset.id);
    // Without a known change time, having a record is enough. A change at 5000001 ns rounds up to
    // 6 ms, so a record from ms 5 does not cover it and one from ms 6 does.
    return at && (asset.changedNs <= 0 || changedMs(asset) <= *at);
}

} // namespace mv
