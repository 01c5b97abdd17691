/*
 * Converts the loosely typed item maps of a host into entries, turning optional fields of the
 * wrong type or range into absent ones and throwing only when the name or path is not text.
 */
#include "app/services/explorer/host_item.h"

#include "app/services/platform/apple_device.h"

#include <limits>

namespace mv {

std::optional<int> intValue(const Value &value)
{
    const std::optional<std::int64_t> n = value.integer();
    // Checked before the cast, so 3000000000 gives none and not a wrapped negative number.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<Timestamp> msTimestamp(const Value &value)
{
    if (const std::optional<std::int64_t> ms = value.integer())
        return Timestamp::fromMs(*ms);
    return std::nullopt;
}

ExplorerEntry entryFromHostItem(const Value &item, bool details)
{
    const QString *name = item["name"].string();
    const QString *path = item["path"].string();
    if (!name || !path)
        throw BadHostValue("an item without a text \"name\" and \"path\": " + item.debugString().toStdString());
    ExplorerEntry e;
    e.name = *name;
    e.path = *path;
    // A "dir" that is missing or not a boolean makes the item a file.
    e.isDir = item["dir"].boolean().value_or(false);
    // Needs isDir set first, since a folder's kind ignores its extension.
    e.kind = entryKindFor(e.name, e.isDir);
    e.size = item["size"].integer();
    e.modified = msTimestamp(item["modified"]);
    e.count = intValue(item["count"]);
    // Without `details` these stay empty even if the map holds them.
    if (details) {
        e.created = msTimestamp(item["created"]);
        e.width = intValue(item["width"]);
        e.height = intValue(item["height"]);
        e.duration = item["duration"].number();
    }
    return e;
}

} // namespace mv
