/*
 * Judges a property list by its bytes alone and only then lets libplist build a tree from it. XML
 * gets one scan over its tags with a stack of open names; a binary list gets a walk over its
 * object graph with an explicit stack, so neither check recurses. dictionaryFrom runs the check
 * before parsing, and the readers after it test a node's type before taking its value. Nodes found
 * in a tree are borrowed: they last only as long as the Plist that owns the root.
 */
#include "host/usbmux/plist_node.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace mv::host::usbmux {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// XML as plist writers make it: a prolog, a document type, then elements and text.
// Every element opened counts a level until it is closed by its own name; anything
// this reading cannot follow is refused rather than guessed at.
PlistShape xmlShape(std::string_view xml) {
    // The names are views into `xml`, so nothing is copied; the stack's size is the current level.
    std::vector<std::string_view> open;
    int nodes = 0;
    std::size_t at = 0;
    // Text between tags is skipped. For "<plist><dict><key>a</key></dict></plist>" the scan counts
    // 3 nodes, reaches level 3 and ends with an empty stack, which is within bounds.
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::size_t end = xml.find('>', at + 1);
        if (end == std::string_view::npos)
            return PlistShape::truncated;
        std::string_view tag = xml.substr(at + 1, end - at - 1);
        at = end + 1;
        // A '<' before the next '>' means the earlier tag was not closed. This also refuses a
        // document type that carries its own declarations, such as entities, in brackets.
        if (tag.find('<') != std::string_view::npos)
            return PlistShape::malformed;
        if (tag.starts_with('?'))
            continue; // the XML declaration
        if (tag.starts_with('!')) {
            if (tag.starts_with("!DOCTYPE"))
                continue;
            return PlistShape::malformed; // comments and CDATA: never written into a property list
        }
        if (tag.starts_with('/')) {
            // The name must match exactly, so "</dict >" with a space is refused too.
            if (open.empty() || tag.substr(1) != open.back())
                return PlistShape::malformed;
            open.pop_back();
            continue;
        }
        // A self-closing element such as "<true/>" counts as a node but opens no level, as no
        // closing tag will follow.
        const bool empty = tag.ends_with('/');
        // "array/" is cut at the slash to "array". With none of these characters the search gives
        // npos, and substr then takes the whole tag.
        const std::size_t nameEnd = tag.find_first_of(" \t\r\n/");
        const std::string_view name = tag.substr(0, nameEnd);
        if (name.empty())
            return PlistShape::malformed;
        if (++nodes > kMaxPlistNodes)
            return PlistShape::tooLarge;
        if (!empty) {
            open.push_back(name);
            // The outermost element takes one of the 32 levels; the 33rd open element is refused.
            if (open.size() > std::size_t(kMaxPlistLevels))
                return PlistShape::tooDeep;
        }
    }
    // Input without a single tag also ends here with an empty stack. It counts as within, and
    // dictionaryFrom still needs a dictionary from the parser.
    return open.empty() ? PlistShape::within : PlistShape::truncated;
}

// A big-endian unsigned number of `size` bytes (1 to 8) at `at`.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    // The range is not checked here; callers must have made sure that `at + size` lies inside
    // `bytes`. The bytes 01 2C give 0x012C, which is 300. The cast to unsigned char keeps a byte
    // such as 0xFF from being widened as a negative number.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The object graph of a binary list, followed from its top object as the parser
// follows it: the depth and the number of nodes it would build, each reference
// counted every time it is met.
class BinaryShape {
public:
    explicit BinaryShape(std::string_view bytes) : m_bytes(bytes) {}

    PlistShape shape() {
        if (m_bytes.size() < kBinaryMagic.size() + kTrailerSize)
            return PlistShape::truncated;
        const std::size_t trailer = m_bytes.size() - kTrailerSize;
        // The trailer is the last 32 bytes: the two sizes at bytes 6 and 7, then three 8-byte
        // numbers for the object count, the top object and the start of the offset table.
        m_offsetSize = static_cast<unsigned char>(m_bytes[trailer + 6]);
        m_refSize = static_cast<unsigned char>(m_bytes[trailer + 7]);
        m_objects = bigEndian(m_bytes, trailer + 8, 8);
        const std::uint64_t top = bigEndian(m_bytes, trailer + 16, 8);
        m_table = bigEndian(m_bytes, trailer + 24, 8);
        // The order counts: the sizes are checked before the division, and the table's start
        // before the subtraction. Dividing avoids an overflow that `m_objects * m_offsetSize`
        // could have. With the trailer at 68, the table at 60 and 1-byte offsets, at most 8
        // objects fit.
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8 || m_objects == 0 ||
            top >= m_objects || m_table < kBinaryMagic.size() || m_table > trailer ||
            m_objects > (trailer - m_table) / m_offsetSize)
            return PlistShape::malformed;
        return walk(top);
    }

private:
    // A container being walked. `next` is the index of the reference to follow next; `height` and
    // `nodes` start at 1 for the container itself and grow as children are adopted.
    struct Container {
        std::uint64_t object = 0;
        std::size_t refs = 0;   // where its references start
        std::uint64_t count = 0; // how many references it holds
        std::uint64_t next = 0;
        int height = 1;
        std::uint64_t nodes = 1;
    };
    // What is known of a container met before. While `done` is false it is still on the stack;
    // afterwards its height and nodes can be used again without another walk.
    struct Known {
        bool done = false;
        int height = 0;
        std::uint64_t nodes = 0;
    };

    // Where the object starts; false when the offset table points outside the objects.
    bool offsetOf(std::uint64_t object, std::size_t *offset) const {
        // `object` must be below m_objects: shape() checks the top object and walk() each child.
        // Together with the table check this keeps the read in front of the trailer.
        const std::uint64_t at = bigEndian(m_bytes, m_table + object * m_offsetSize, m_offsetSize);
        if (at < kBinaryMagic.size() || at >= m_table)
            return false;
        *offset = static_cast<std::size_t>(at);
        return true;
    }

    // Reads the object's marker; a container also gets where its references lie.
    // False for an object that cannot be read.
    bool read(std::uint64_t object, bool *isContainer, Container *container) const {
        std::size_t at = 0;
        if (!offsetOf(object, &at))
            return false;
        // The high half of the marker is the kind, the low half a small count.
        const unsigned char marker = static_cast<unsigned char>(m_bytes[at]);
        const unsigned kind = marker >> 4;
        // Arrays, sets and dictionaries hold references; everything else is a leaf.
        *isContainer = kind == 0xA || kind == 0xB || kind == 0xC || kind == 0xD;
        if (!*isContainer)
            return true;
        std::uint64_t count = marker & 0x0F;
        std::size_t refs = at + 1;
        // A low half of 0x0F means the count follows as an integer object. For AF 10 14 the
        // integer has 2^0 = 1 byte, the count is 0x14 = 20, and the references start 3 bytes after
        // the marker.
        if (count == 0x0F) {
            if (refs >= m_table)
                return false;
            const unsigned char intMarker = static_cast<unsigned char>(m_bytes[refs]);
            const std::size_t intSize = std::size_t(1) << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || intSize > 8 || refs + 1 + intSize > m_table)
                return false;
            count = bigEndian(m_bytes, refs + 1, intSize);
            refs += 1 + intSize;
        }
        // A dictionary with marker D2 has 2 entries and so 4 references. The test before doubling
        // keeps the count from wrapping round to a small number.
        if (kind == 0xD) {
            if (count > std::numeric_limits<std::uint64_t>::max() / 2)
                return false;
            count *= 2; // the keys' references, then the values'
        }
        // The references must end before the offset table. `refs` is at most m_table here, so the
        // subtraction cannot wrap, and the division avoids an overflowing product.
        if (count > (m_table - refs) / m_refSize)
            return false;
        container->object = object;
        container->refs = refs;
        container->count = count;
        return true;
    }

    PlistShape walk(std::uint64_t top) {
        std::vector<Container> stack;
        std::unordered_map<std::uint64_t, Known> known;
        bool topIsContainer = false;
        Container root;
        if (!read(top, &topIsContainer, &root))
            return PlistShape::malformed;
        if (!topIsContainer)
            return PlistShape::within;
        known[top] = Known{};
        stack.push_back(root);
        while (!stack.empty()) {
            // This reference points into the vector, so it must not be used after a push or a pop.
            // That is why a finished container is copied before it is popped.
            Container &c = stack.back();
            if (c.next == c.count) {
                const Container finished = c;
                stack.pop_back();
                known[finished.object] = Known{true, finished.height, finished.nodes};
                if (stack.empty())
                    return bounded(finished);
                if (const PlistShape shape = adopt(stack.back(), finished.height, finished.nodes);
                    shape != PlistShape::within)
                    return shape;
                continue;
            }
            const std::uint64_t child = bigEndian(m_bytes, c.refs + c.next * m_refSize, m_refSize);
            // Moved on before going down into the child, so the walk resumes at the following
            // reference when it comes back.
            ++c.next;
            if (child >= m_objects)
                return PlistShape::malformed;
            bool isContainer = false;
            Container inner;
            if (!read(child, &isContainer, &inner))
                return PlistShape::malformed;
            if (!isContainer) {
                if (const PlistShape shape = adopt(c, 1, 1); shape != PlistShape::within)
                    return shape;
                continue;
            }
            const auto found = known.find(child);
            if (found != known.end()) {
                // Still open above us: a cycle, which would never end.
                if (!found->second.done)
                    return PlistShape::malformed;
                // A shared container is walked once but counted at each reference. Take arrays
                // that each refer twice to the next, down to two leaves: height 2 has 3 nodes and
                // height 16 has 65,535, which passes; height 17 would have 131,071 and is too
                // large.
                if (const PlistShape shape = adopt(c, found->second.height, found->second.nodes);
                    shape != PlistShape::within)
                    return shape;
                continue;
            }
            // This stops a deep chain on the way down. Depth that comes from a reused container or
            // from a leaf shows only in the height, which adopt() checks.
            if (stack.size() >= std::size_t(kMaxPlistLevels))
                return PlistShape::tooDeep;
            known[child] = Known{};
            stack.push_back(inner);
        }
        return PlistShape::within;
    }

    static PlistShape bounded(const Container &c) {
        if (c.height > kMaxPlistLevels)
            return PlistShape::tooDeep;
        return c.nodes <= std::uint64_t(kMaxPlistNodes) ? PlistShape::within : PlistShape::tooLarge;
    }

    // Called once per reference, so a list is refused as soon as the sum passes the limit. Both
    // numbers were within the limit before the addition, so it cannot overflow.
    static PlistShape adopt(Container &parent, int childHeight, std::uint64_t childNodes) {
        parent.height = std::max(parent.height, childHeight + 1);
        parent.nodes += childNodes;
        return bounded(parent);
    }

    std::string_view m_bytes;
    std::size_t m_offsetSize = 0;
    std::size_t m_refSize = 0;
    std::uint64_t m_objects = 0;
    std::uint64_t m_table = 0;
};

} // namespace

PlistShape plistShape(std::string_view bytes) {
    if (bytes.starts_with(kBinaryMagic))
        return BinaryShape(bytes).shape();
    return xmlShape(bytes);
}

bool withinPlistBounds(std::string_view bytes) { return plistShape(bytes) == PlistShape::within; }

const char *plistShapeText(PlistShape shape) {
    switch (shape) {
    case PlistShape::within:
        return "a property list within bounds";
    case PlistShape::tooDeep:
        return "a property list nested too deep";
    case PlistShape::tooLarge:
        return "a property list too large";
    case PlistShape::truncated:
        return "a truncated property list";
    case PlistShape::malformed:
        return "a malformed property list";
    }
    // Reached only for a value outside the enumeration.
    return "a malformed property list";
}

std::optional<std::string> toXml(plist_t node) {
    char *xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml)
        return std::nullopt;
    // The buffer belongs to libplist, so the text is copied and the buffer given back through the
    // library's own function.
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

Plist dictionaryFrom(std::string_view bytes) {
    // The size is checked before the cast below: 2^32 + 10 bytes would otherwise be passed on as
    // 10.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max() || !withinPlistBounds(bytes))
        return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // Ownership is taken before the type is looked at, so a tree with another root is freed on
    // return.
    Plist owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return nullptr;
    return owned;
}

// A null `dict` is accepted and gives null, so the result of a failed exchange can be passed in
// without a test. The item still belongs to `dict`.
plist_t itemOfType(plist_t dict, const char *key, plist_type type) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return nullptr;
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != type)
        return nullptr;
    return item;
}

std::optional<std::string> stringItem(plist_t dict, const char *key) {
    plist_t item = itemOfType(dict, key, PLIST_STRING);
    if (!item)
        return std::nullopt;
    // Copied by length, so a zero byte inside the text does not cut it short.
    std::uint64_t length = 0;
    const char *text = plist_get_string_ptr(item, &length);
    if (!text)
        return std::nullopt;
    return std::string(text, length);
}

bool isNumber(plist_t node) {
    if (!node)
        return false;
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_UINT || type == PLIST_REAL;
}

bool isZero(plist_t node) {
    if (!isNumber(node))
        return false;
    if (plist_get_node_type(node) == PLIST_UINT) {
        // Starts at 1, so a read that wrote nothing would not pass for zero.
        std::uint64_t value = 1;
        plist_get_uint_val(node, &value);
        return value == 0;
    }
    double value = 1;
    plist_get_real_val(node, &value);
    return value == 0;
}

std::optional<std::uint64_t> wholeNumber(plist_t node) {
    if (!isNumber(node))
        return std::nullopt;
    if (plist_get_node_type(node) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }
    // 3.9 gives 3, while -0.5 is refused instead of becoming 0. The upper limit is 2^64 itself,
    // compared with >=, because the largest 64-bit integer has no exact double.
    double value = 0;
    plist_get_real_val(node, &value);
    // Converting a real outside the integer range is undefined; such a number is no id.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

} // namespace mv::host::usbmux
