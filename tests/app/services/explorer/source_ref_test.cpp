/*
 * Checks the text forms by which a source is recognised again. Device serials and camera folder
 * names are first brought to one spelling, and a SourceRef joins a kind's prefix and such a value
 * into a key. The key can be parsed back, and equality and hash follow it, so two spellings of one
 * source count as the same. The tests are tables of input and expected text; none needs a device
 * or a server.
 */
#include "app/services/explorer/source_ref.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace mv;

// Each part around the dash loses its leading zeros and is put in upper case, so "0000-0001" gives
// "-1". A serial of 24 digits gets its dash back after the eighth.
TEST(SourceRefTest, NormalizeUdid) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"00008101-000a1b2c3d4e001e", "8101-A1B2C3D4E001E"},
        {"00ab12cd", "AB12CD"},
        {"0000", ""},
        {"0000-0001", "-1"},
        {"a1b2-c3", "A1B2-C3"},
        // A phone's USB serial: the UDID without its dash.
        {"00008101000a1b2c3d4e001e", "8101-A1B2C3D4E001E"},
        {"00008101000A1B2C3D4E001E", "8101-A1B2C3D4E001E"},
        // An older phone's 40 digits have no dash to put back.
        {"0123456789abcdef0123456789abcdef01234567", "123456789ABCDEF0123456789ABCDEF01234567"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizeUdid(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// A folder counts when exactly three digits precede a known maker's suffix, or when it has DJI's
// own form; "99CANON" and "1000CANON" do not. Makers are sorted and joined with "+", so the order
// of the folders does not matter. No known maker gives no signature.
TEST(SourceRefTest, DcimSignature) {
    const struct {
        QStringList names;
        std::optional<QString> signature;
    } cases[] = {
        {{"100CANON", "101CANON"}, QStringLiteral("canon")},
        {{"100NIKON", "100CANON"}, QStringLiteral("canon+nikon")},
        {{"100_PANA"}, QStringLiteral("panasonic")},
        {{"100canon"}, QStringLiteral("canon")},
        {{"DJI_0001"}, QStringLiteral("dji")},
        {{"100MSDCF", "DJI_0001", "100GOPRO"}, QStringLiteral("dji+gopro+sony")},
        {{"100MEDIA", "MISC", "99CANON"}, std::nullopt},
        {{"1000CANON"}, std::nullopt},
        {{"100"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dcimSignature(c.names), c.signature) << c.names.join(',').toStdString();
}

TEST(SourceRefTest, MakerNames) {
    EXPECT_EQ(makerNames("canon+sony"), "Canon, Sony");
    EXPECT_EQ(makerNames("dji"), "DJI");
    // A maker without a display name is shown as it was written.
    EXPECT_EQ(makerNames("olympus+zork"), "OM System, zork");
}

TEST(SourceRefTest, EveryKeyParsesBackToItself) {
    const SourceRef refs[] = {
        AppleDeviceRef("00008101-000a1b2c3d4e001e"),
        CameraRef("abc123"),
        VolumeRef("1b2c-uuid"),
        CardRef("canon+sony"),
        ShareRef("SMB://Host:445/X//"),
        PeerRef("k3x9"),
        ServerRef("5f1e-id"),
        FolderRef("/home/ana"),
    };
    const QStringList keys{"ios:8101-A1B2C3D4E001E", "ptp:ABC123",         "vol:1B2C-UUID", "card:canon+sony",
                           "share:smb://host:445/x", "peer:k3x9", "server:5f1e-id", "dir:/home/ana"};
    // Collects the kinds to show that the eight references have eight different ones.
    QSet<SourceRef::Kind> kinds;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(refs[i].key(), keys[i]);
        const std::optional<SourceRef> parsed = SourceRef::parse(refs[i].key());
        ASSERT_TRUE(parsed.has_value()) << keys[i].toStdString();
        EXPECT_EQ(parsed->key(), refs[i].key());
        EXPECT_EQ(parsed->kind(), refs[i].kind());
        EXPECT_EQ(*parsed, refs[i]);
        EXPECT_EQ(qHash(*parsed), qHash(refs[i]));
        kinds.insert(refs[i].kind());
    }
    EXPECT_EQ(kinds.size(), 8);
}

TEST(SourceRefTest, ParseEdges) {
    // The share URL keeps its own ":"s.
    const auto share = SourceRef::parse("share:SMB://Host:445/X//");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->kind(), SourceRef::Kind::share);
    EXPECT_EQ(share->value(), "SMB://Host:445/X//");
    EXPECT_EQ(share->key(), "share:smb://host:445/x");

    // The prefix must be known and in lower case; no colon or an empty prefix gives nothing.
    for (const char *bad : {"nocolon", "usb:1234", ":1234", "", "IOS:1"})
        EXPECT_FALSE(SourceRef::parse(QString::fromUtf8(bad)).has_value()) << bad;

    // A serial in lower case equals the reference parsed from its key.
    EXPECT_EQ(CameraRef("ab12"), *SourceRef::parse(CameraRef("ab12").key()));
    EXPECT_EQ(SourceRef::parse("ios:0000abcd-00ef"), AppleDeviceRef("ABCD-EF"));
    // The same value under another kind is another source.
    EXPECT_FALSE(VolumeRef("x") == CardRef("x"));
}
