// The shape check every property list from the daemon or a device passes before
// libplist parses it: the parser recurses per level and copies shared objects.

#include "host/usbmux/plist_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mv::host::usbmux;

namespace {

std::string bigEndian(std::uint64_t v, int size) {
    std::string out(size, '\0');
    for (int i = size - 1; i >= 0; --i, v >>= 8)
        out[i] = static_cast<char>(v & 0xff);
    return out;
}

// A binary list from its objects (each given whole, references written with
// `refSize` bytes), the top object first.
std::string binaryList(const std::vector<std::string> &objects, int refSize = 4, int offsetSize = 4,
                       std::uint64_t top = 0) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string &o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t o : offsets)
        out += bigEndian(o, offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    out += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
    return out;
}

std::string arrayOf(const std::vector<std::uint64_t> &refs, int refSize = 4) {
    std::string o;
    if (refs.size() < 15) {
        o += static_cast<char>(0xA0 | refs.size());
    } else {
        o += static_cast<char>(0xAF);
        o += static_cast<char>(0x12);
        o += bigEndian(refs.size(), 4);
    }
    for (std::uint64_t r : refs)
        o += bigEndian(r, refSize);
    return o;
}

// {"Value": a0}, a(i) referring `width` times to a(i + 1), the last one empty.
std::string nestedBinary(int width, int levels) {
    std::vector<std::string> objects;
    objects.push_back(std::string("\xD1") + bigEndian(1, 4) + bigEndian(2, 4));
    objects.push_back("\x55Value");
    for (int level = 0; level < levels; ++level) {
        if (level == levels - 1)
            objects.push_back(arrayOf({}));
        else
            objects.push_back(arrayOf(std::vector<std::uint64_t>(width, level + 3)));
    }
    return binaryList(objects);
}

std::string nestedXml(int arrays) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\"><dict><key>Value</key>";
    for (int i = 0; i < arrays; ++i)
        out += "<array>";
    for (int i = 0; i < arrays; ++i)
        out += "</array>";
    return out + "</dict></plist>\n";
}

// A reply as a device writes it, in both forms libplist writes.
Plist deviceReply() {
    Plist values(plist_new_dict());
    plist_dict_set_item(values.get(), "DeviceName", plist_new_string("Ana's iPhone"));
    plist_t families = plist_new_array();
    plist_array_append_item(families, plist_new_uint(1));
    plist_array_append_item(families, plist_new_uint(2));
    plist_dict_set_item(values.get(), "SupportedDeviceFamilies", families);
    Plist reply(plist_new_dict());
    plist_dict_set_item(reply.get(), "Request", plist_new_string("GetValue"));
    plist_dict_set_item(reply.get(), "Value", plist_copy(values.get()));
    return reply;
}

std::string binaryOf(plist_t node) {
    char *bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string out(bin, length);
    plist_to_bin_free(bin);
    return out;
}

} // namespace

TEST(PlistBounds, RealRepliesPassInBothForms) {
    const Plist reply = deviceReply();
    const std::string xml = *toXml(reply.get());
    const std::string binary = binaryOf(reply.get());
    for (const std::string &bytes : {xml, binary}) {
        EXPECT_TRUE(withinPlistBounds(bytes));
        const Plist parsed = dictionaryFrom(bytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(stringItem(itemOfType(parsed.get(), "Value", PLIST_DICT), "DeviceName"),
                  std::optional<std::string>("Ana's iPhone"));
    }
}

TEST(PlistBounds, DepthAndSizeAreBoundedBeforeParsing) {
    // Levels: the top dictionary, then the arrays (the innermost one empty).
    const int arrays = kMaxPlistLevels - 1;
    // XML counts its <plist> and <dict> wrappers as levels too.
    const int xmlArrays = kMaxPlistLevels - 2;
    using enum PlistShape;
    const struct {
        const char *name;
        std::string bytes;
        PlistShape shape; // what the log says of a refused one
    } rows[] = {
        {"binary at the depth bound", nestedBinary(1, arrays), within},
        {"binary one level deeper", nestedBinary(1, arrays + 1), tooDeep},
        // The reply of the report: 840 KB, below the 1 MiB bound of a device reply.
        {"binary 120,000 levels", nestedBinary(1, 120000), tooDeep},
        {"XML at the depth bound", nestedXml(xmlArrays), within},
        {"XML one level deeper", nestedXml(xmlArrays + 1), tooDeep},
        {"XML 100,000 levels", nestedXml(100000), tooDeep},
        // 64^4 nodes from 400 bytes: every reference is its own copy to the parser.
        {"binary fanning out", nestedBinary(64, 5), tooLarge},
        {"binary fanning out within the node bound", nestedBinary(4, 6), within},
        {"XML with a comment", "<plist><!-- <dict> --><dict/></plist>", malformed},
        {"XML with CDATA", "<plist><dict><key>a</key><string><![CDATA[</dict>]]></string></dict></plist>", malformed},
        {"XML closing what it did not open", "<plist><dict></array></dict></plist>", malformed},
        {"XML left open", "<plist><dict>", truncated},
        {"XML cut inside a tag", "<plist><dict><key>DeviceName</key><str", truncated},
        {"XML cut inside a text", "<plist><dict><key>Device", truncated},
        {"XML with a '<' inside a tag", "<plist><dict a=\"<dict>\"></dict></plist>", malformed},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plistShape(row.bytes), row.shape) << plistShapeText(plistShape(row.bytes));
        EXPECT_EQ(withinPlistBounds(row.bytes), row.shape == within);
        // Whatever the shape, parsing never crashes: refused lists give none.
        const Plist parsed = dictionaryFrom(row.bytes);
        if (row.shape != within) {
            EXPECT_FALSE(parsed);
        }
    }
}

TEST(PlistBounds, BrokenBinaryStructuresAreRefused) {
    const std::string good = binaryList({arrayOf({1}), arrayOf({})});
    ASSERT_TRUE(withinPlistBounds(good));
    std::string tableOutside = good;
    tableOutside[tableOutside.size() - 1] = '\x7f'; // the offset table past the end
    std::string topOutside = good;
    topOutside[topOutside.size() - 9] = '\x05'; // top object 5 of 2
    const struct {
        const char *name;
        std::string bytes;
        PlistShape shape;
    } rows[] = {
        {"an array holding itself", binaryList({arrayOf({0})}), PlistShape::malformed},
        {"two arrays holding each other", binaryList({arrayOf({1}), arrayOf({0})}), PlistShape::malformed},
        {"a reference past the objects", binaryList({arrayOf({7})}), PlistShape::malformed},
        {"an offset table outside the list", tableOutside, PlistShape::malformed},
        {"a top object outside the list", topOutside, PlistShape::malformed},
        {"a count larger than the list", binaryList({std::string("\xAF\x13") + bigEndian(1ULL << 40, 8)}),
         PlistShape::malformed},
        {"nothing but the header", "bplist00", PlistShape::truncated},
        {"cut before its trailer", good.substr(0, good.size() - 20), PlistShape::truncated},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plistShape(row.bytes), row.shape) << plistShapeText(plistShape(row.bytes));
        EXPECT_FALSE(withinPlistBounds(row.bytes));
        EXPECT_FALSE(dictionaryFrom(row.bytes));
    }
}
