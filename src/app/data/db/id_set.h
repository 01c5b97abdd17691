#pragma once

#include <QSet>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <vector>

namespace mv {

// A set of ids read in one go (the assets recorded as sent, say): their text in one
// buffer and an open-addressing index over it. A set of 100,000 ids costs a handful of
// allocations rather than one per id, so reading it does not depend on how the
// allocator left the memory that the last such set gave back. Copies share the ids;
// a set is filled, then only read.
class IdSet {
public:
    IdSet() = default;
    explicit IdSet(const QSet<QString> &ids);

    // Room for `count` ids of about `chars` UTF-16 units together, so filling it does
    // not grow the buffers on the way.
    void reserve(qsizetype count, qsizetype chars = 0);
    // Adds `id` unless it is there already.
    void insert(QStringView id);
    bool contains(QStringView id) const;
    qsizetype size() const { return m_data ? static_cast<qsizetype>(m_data->starts.size()) - 1 : 0; }
    bool isEmpty() const { return size() == 0; }

private:
    struct Data {
        std::vector<char16_t> text;             // every id, one after another
        std::vector<std::uint32_t> starts{0};   // where each id begins; the last entry ends the last id
        std::vector<std::uint32_t> slots;       // 0 for none, else an id's index + 1
        std::size_t seed = 0;

        QStringView id(std::uint32_t index) const;
        // The slot holding `id`, or the empty slot where it would go.
        std::size_t slotFor(QStringView id) const;
        void rehash(std::size_t slotCount);
    };
    Data &writable();

    std::shared_ptr<Data> m_data;
};

} // namespace mv
