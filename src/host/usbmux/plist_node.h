#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mv::host::usbmux {

// Owns a property-list tree.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// The XML form of `node`; none when it cannot be written.
std::optional<std::string> toXml(plist_t node);

// How deep and how large a property list from outside may be. The parser recurses per
// level (a reply nested 100,000 deep ends the process) and copies an object once per
// reference to it (a small binary list can stand for billions of nodes); the replies
// of the daemon and of a device are a few levels deep and a few hundred nodes large.
inline constexpr int kMaxPlistLevels = 32;
inline constexpr int kMaxPlistNodes = 1 << 16;

// What a property list from outside is, before anything is built from it.
enum class PlistShape { within, tooDeep, tooLarge, truncated, malformed };
// The shape of `bytes` (a binary list when they begin "bplist00", else XML): within
// the bounds above, beyond one of them, cut off (a tag or the binary trailer missing,
// an element left open) or not a list this reading can follow.
PlistShape plistShape(std::string_view bytes);
// "a truncated property list" and the like, for the log.
const char *plistShapeText(PlistShape shape);

// Whether `bytes` (a binary list when they begin "bplist00", else XML) stays within
// the bounds above. Looks at the structure only, without building anything; a list it
// cannot follow (comments, CDATA, unbalanced tags, a broken offset table, a
// reference cycle) is refused, as no writer of these replies makes one.
bool withinPlistBounds(std::string_view bytes);

// Parses an XML or binary property list within the bounds above; none unless its root
// is a dictionary.
Plist dictionaryFrom(std::string_view bytes);

// The item under `key` of a dictionary when it has the given type, else null.
// Every read below checks the type of the node it reads.
plist_t itemOfType(plist_t dict, const char *key, plist_type type);

// A string item, as UTF-8 bytes.
std::optional<std::string> stringItem(plist_t dict, const char *key);

// A number is an integer node or a real node.
bool isNumber(plist_t node);
// The number equals 0.
bool isZero(plist_t node);
// A number as a whole non-negative integer (a real is truncated); none for anything
// else, or a real out of range.
std::optional<std::uint64_t> wholeNumber(plist_t node);

} // namespace mv::host::usbmux
