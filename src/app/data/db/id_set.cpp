/*
 * Keeps a set of strings in flat arrays: the text of the ids end to end, the offsets where they
 * begin, and a hash table probed linearly. Changes go through writable(), which first copies the
 * data if another set shares it. Lookups and inserts both use slotFor, which relies on the table
 * never being full.
 */
#include "app/data/db/id_set.h"

#include <QHashFunctions>

#include <bit>
#include <limits>
#include <stdexcept>

namespace mv {

namespace {
// Slots at most half full: a probe rarely looks past two.
std::size_t slotsFor(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(16, count * 2)); }
} // namespace

IdSet::IdSet(const QSet<QString> &ids) {
    qsizetype chars = 0;
    for (const QString &id : ids)
        chars += id.size();
    reserve(ids.size(), chars);
    for (const QString &id : ids)
        insert(id);
}

IdSet::Data &IdSet::writable() {
    if (!m_data) {
        m_data = std::make_shared<Data>();
        // Fixed for the life of the table and copied along with it, since slot positions depend on
        // the seed.
        m_data->seed = QHashSeed::globalSeed();
        m_data->slots.assign(slotsFor(0), 0);
    } else if (m_data.use_count() > 1) {
        m_data = std::make_shared<Data>(*m_data);
    }
    return *m_data;
}

void IdSet::reserve(qsizetype count, qsizetype chars) {
    Data &d = writable();
    if (count > 0) {
        d.starts.reserve(static_cast<std::size_t>(count) + 1);
        if (slotsFor(static_cast<std::size_t>(count)) > d.slots.size())
            d.rehash(slotsFor(static_cast<std::size_t>(count)));
    }
    if (chars > 0)
        d.text.reserve(static_cast<std::size_t>(chars));
}

QStringView IdSet::Data::id(std::uint32_t index) const {
    return QStringView(text.data() + starts[index], starts[index + 1] - starts[index]);
}

// The mask works because the slot count is a power of two; the loop ends because insert keeps at
// least half the slots empty.
std::size_t IdSet::Data::slotFor(QStringView wanted) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = qHash(wanted, seed) & mask;; i = (i + 1) & mask) {
        const std::uint32_t at = slots[i];
        if (at == 0 || id(at - 1) == wanted)
            return i;
    }
}

void IdSet::Data::rehash(std::size_t slotCount) {
    slots.assign(slotCount, 0);
    const auto count = static_cast<std::uint32_t>(starts.size() - 1);
    for (std::uint32_t index = 0; index < count; ++index)
        slots[slotFor(id(index))] = index + 1;
}

void IdSet::insert(QStringView id) {
    Data &d = writable();
    const std::size_t slot = d.slotFor(id);
    if (d.slots[slot] != 0)
        return;
    // Offsets and index + 1 must fit 32 bits. This is checked before anything is added, so a throw
    // leaves the ids as they were.
    constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max() - 1;
    if (d.text.size() + static_cast<std::size_t>(id.size()) > kMost || d.starts.size() > kMost / 2)
        throw std::length_error("too many ids for one set");
    d.text.insert(d.text.end(), id.utf16(), id.utf16() + id.size());
    const auto index = static_cast<std::uint32_t>(d.starts.size() - 1);
    d.starts.push_back(static_cast<std::uint32_t>(d.text.size()));
    // With 16 slots the ninth id gives 18 > 16, and the table grows to 32. rehash places the new
    // id too, as its end is already in `starts`; `slot` is stale by then.
    if ((d.starts.size() - 1) * 2 > d.slots.size())
        d.rehash(d.slots.size() * 2);
    else
        d.slots[slot] = index + 1;
}

// The isEmpty test also covers a set that was never filled, where m_data is null.
bool IdSet::contains(QStringView id) const {
    return !isEmpty() && m_data->slots[m_data->slotFor(id)] != 0;
}

} // namespace mv
