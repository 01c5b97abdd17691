#include "host/usbmux/plist_node.h"

#include <cmath>
#include <limits>

namespace mv::host::usbmux {

std::optional<std::string> toXml(plist_t node) {
    char *xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml)
        return std::nullopt;
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

Plist dictionaryFrom(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    Plist owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return nullptr;
    return owned;
}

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
    double value = 0;
    plist_get_real_val(node, &value);
    // Converting a real outside the integer range is undefined; such a number is no id.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

} // namespace mv::host::usbmux
