/*
 * Makes changed copies of immutable library items, and indexes a list of them by id in order.
 */
#include "app/services/declutter/library_item.h"

namespace mv::declutter {

LibraryItem LibraryItem::copyWith(const Changes &changes) const {
    LibraryItem copy = *this;
    // An empty optional means no change, so a copy cannot clear a value back to absent.
    if (changes.bytes)
        copy.m_fields.bytes = changes.bytes;
    if (changes.faceQuality)
        copy.m_fields.faceQuality = changes.faceQuality;
    if (changes.pairing)
        copy.m_fields.pairing = *changes.pairing;
    if (changes.sameAs)
        copy.m_fields.sameAs = changes.sameAs;
    if (changes.damaged)
        copy.m_fields.damaged = *changes.damaged;
    if (changes.picture)
        copy.m_fields.picture = changes.picture;
    return copy;
}

IdMap<LibraryItem> itemMap(const QList<LibraryItem> &items) {
    IdMap<LibraryItem> map;
    map.reserve(items.size());
    // A repeated id keeps its first place but takes the later item.
    for (const LibraryItem &item : items)
        map.insert(item.id(), item);
    return map;
}

} // namespace mv::declutter
