// "iphone.children" and "iphone.media" on the fake library: replies, events, what
// the phone is asked, and the stat cache behind them.

#include "media_rig.h"
#include "mv_test/b3sum.h"

#include "host/iphone/stat_cache.h"
#include "mv_test/peak_memory.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;
using Op = FakeMobileDeviceApi::Op;

namespace {

// Keeps the reply's order, so comparing the result with a list checks order as well as content.
// Each entry must hold a string under "path", since it is dereferenced unchecked.
QStringList paths(const ValueList &entries) {
    QStringList out;
    for (const Value &e : entries)
        out << *e["path"].string();
    return out;
}

// Compares the whole recorded argument, so `path` must be the phone's own path from "/DCIM" down,
// not the shorter one App sees.
int asked(FakeMobileDeviceApi &api, Op op, const std::string &path) {
    int n = 0;
    for (const auto &c : api.calls(op))
        n += c.args == path ? 1 : 0;
    return n;
}

// Milliseconds as the nanosecond text of the phone's date fields: ns(1000) is "1000000000". Adding
// six digits to the text multiplies by a million with no chance of overflow.
std::string ns(std::int64_t ms) { return std::to_string(ms) + "000000"; }

// Sizes run from 0 to 6 by i % 7, so IMG_0007 is an empty file and IMG_0008 holds one byte. Dates
// differ by a millisecond a file: IMG_0002 is 1600000000002. Tests further down count on both
// being predictable.
void addFiles(FakeMobileDeviceApi &api, const std::string &folder, int n) {
    for (int i = 1; i <= n; ++i) {
        // %04d pads to four digits but does not cut longer numbers; even a ten-digit int needs
        // only 19 bytes with the terminator.
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        api.addFile("/DCIM/" + folder + "/" + name, std::string(static_cast<std::size_t>(i % 7), 'x'),
                    {{"st_mtime", ns(1'600'000'000'000 + i)}});
    }
}

} // namespace

TEST(IPhoneListing, NameRules) {
    struct Row {
        const char *name;
        std::int64_t number;
        const char *extension;
    };
    // The number is the first run of ASCII digits and the extension is what follows the last dot:
    // "A1B2.tar.gz" gives 1 and "gz". A number past the int64 maximum becomes 0 instead of
    // wrapping or stopping at the limit, as the pair ending in 807 and 808 shows. A dot at the
    // very start or end makes no extension.
    const Row rows[] = {
        {"IMG_0042.JPG", 42, "JPG"},
        {"IMG_E0042.HEIC", 42, "HEIC"},
        {"photo.jpg", 0, "jpg"},
        {".x", 0, ""},
        {"a.", 0, ""},
        {"README", 0, ""},
        {"IMG_\u0661\u0662.JPG", 0, "JPG"},                // Arabic-Indic digits
        {"IMG_1234567890123456789012345.JPG", 0, "JPG"}, // 25 digits
        {"IMG_9223372036854775807.JPG", 9223372036854775807LL, "JPG"},
        {"IMG_9223372036854775808.JPG", 0, "JPG"},
        {"A1B2.tar.gz", 1, "gz"},
    };
    for (const Row &r : rows) {
        const QString name = QString::fromUtf8(r.name);
        EXPECT_EQ(fileNumber(name), r.number) << r.name;
        EXPECT_EQ(pathExtension(name), QString::fromUtf8(r.extension)) << r.name;
    }
    // A usable name is a single path component. The empty name, the two dot names and names with a
    // slash would lead to another folder once joined to a path; three dots are an ordinary name.
    for (const char *bad : {"", ".", "..", "a/b", "../../x"})
        EXPECT_FALSE(isUsableName(bad)) << bad;
    for (const char *good : {"...", ".x", "a b", "IMG_1.JPG"})
        EXPECT_TRUE(isUsableName(good)) << good;
}

// A phone's name crosses to App and back to the same bytes; names that are UTF-8 keep
// their text as id, so ids stored before stay what they were.
TEST(IPhoneListing, NamesComeBackToThePhonesBytes) {
    struct Row {
        std::string bytes;
        const char *id;
    };
    // A byte that is not part of valid UTF-8 becomes U+FFFD and two uppercase hex digits, so
    // "\xff" turns into U+FFFD "FF". A U+FFFD really in the name stays as it is while the rest is
    // valid, but is doubled once another byte needs escaping, which keeps the two apart on the way
    // back. The literals are split because a hex escape takes in every hex digit after it: "\xffA"
    // would be one escape.
    const Row rows[] = {
        {"IMG_0001.JPG", "IMG_0001.JPG"},
        {"50%FF.JPG", "50%FF.JPG"},
        {"caf\xc3\xa9 \xf0\x9f\x93\xb7.HEIC", "caf\xc3\xa9 \xf0\x9f\x93\xb7.HEIC"},
        {"lost \xef\xbf\xbd.JPG", "lost \xef\xbf\xbd.JPG"},
        {"\xff" "A", "\xef\xbf\xbd" "FFA"},
        {"\xef\xbf\xbd\xfe", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "FE"},
        {"\xf0\x9f\x93\xb7\xff", "\xf0\x9f\x93\xb7\xef\xbf\xbd" "FF"},
        {"caf\xc3", "caf\xef\xbf\xbd" "C3"},                          // cut sequence
        {"\xc0\xaf", "\xef\xbf\xbd" "C0\xef\xbf\xbd" "AF"},                // overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd" "ED\xef\xbf\xbd" "A0\xef\xbf\xbd" "80"}, // surrogate
        {"\xc3\xa9\xff%", "\xc3\xa9\xef\xbf\xbd" "FF%"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        const QString id = nameId(r.bytes);
        EXPECT_EQ(id, QString::fromUtf8(r.id));
        EXPECT_EQ(phoneBytes(id), r.bytes);
        // The same id behind an escaped folder. Each path component is judged by itself: the
        // escape in the folder must not change how a plain U+FFFD in the name beside it is read.
        EXPECT_EQ(phoneBytes(QStringLiteral("\uFFFDFFA/") + id), "\xff" "A/" + r.bytes);
    }
    // Text that is no escaped form of other bytes is asked for as its text.
    for (const char *text : {"\xef\xbf\xbd", "\xef\xbf\xbd" "F", "\xef\xbf\xbd" "ff", "\xef\xbf\xbd" "41",
                             "\xef\xbf\xbd" "2F", "\xef\xbf\xbd" "00", "\xef\xbf\xbd" "C3\xef\xbf\xbd" "A9",
                             "\xef\xbf\xbd" "FF\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd" "7F"})
        EXPECT_EQ(phoneBytes(QString::fromUtf8(text)), std::string(text)) << text;
}

TEST(IPhoneListing, MediaOrderAndWhatIsLeftOut) {
    MediaRig m([](FakeMobileDeviceApi &api) {
        for (const char *p : {"/DCIM/100APPLE/IMG_0009.JPG", "/DCIM/100APPLE/IMG_0009.AAE", "/DCIM/100APPLE/IMG_0010.JPG",
                              "/DCIM/100APPLE/photo.jpg", "/DCIM/100APPLE/.hidden.JPG", "/DCIM/100APPLE/README",
                              "/DCIM/100APPLE/IMG_1234567890123456789012345.JPG",
                              "/DCIM/100APPLE/IMG_\u0661\u0662.JPG", "/DCIM/101APPLE/IMG_0001.JPG",
                              "/DCIM/100APPLE.BAK/IMG_0500.JPG", "/DCIM/.x/IMG_0600.JPG", "/DCIM/top.JPG",
                              "/DCIM/100APPLE/deeper/IMG_0700.JPG"})
            api.addFile(p, "abc");
    });
    const ValueList media = m.list("iphone.media");
    // Folders come in descending order, and inside a folder the higher file number comes first.
    // Equal numbers fall back to the name, so IMG_0009.AAE precedes IMG_0009.JPG, and names with
    // number 0 close the folder, ordered by name too. The exact list also proves what is missing:
    // hidden names, README, the file directly in DCIM, the deeper folder and everything in
    // 100APPLE.BAK.
    EXPECT_EQ(paths(media), (QStringList{"101APPLE/IMG_0001.JPG", "100APPLE/IMG_0010.JPG", "100APPLE/IMG_0009.AAE",
                                         "100APPLE/IMG_0009.JPG", "100APPLE/IMG_1234567890123456789012345.JPG",
                                         QString::fromUtf8("100APPLE/IMG_\u0661\u0662.JPG"), "100APPLE/photo.jpg"}));
    for (const Value &e : media) {
        EXPECT_EQ(e["dir"], Value(false));
        EXPECT_EQ(e["size"], Value(3LL));
        EXPECT_TRUE(e["name"].isString());
    }
    // README is never asked about by the scan.
    EXPECT_EQ(asked(m.api(), Op::FileInfoOpen, "/DCIM/100APPLE/README"), 0);
}

TEST(IPhoneListing, EmptyDcimAndReconnect) {
    // The hidden folder makes DCIM exist while giving the scan nothing to list.
    MediaRig m([](FakeMobileDeviceApi &api) { api.addFolder("/DCIM/.hidden"); });
    EXPECT_TRUE(m.list("iphone.media").empty());
    auto listing = [&] {
        int n = 0;
        // Compares the whole event, so a "listing" event with a further member such as "total"
        // would not be counted.
        for (const ValueMap &e : m.events("iphoneScan"))
            n += Value(e) == Value(ValueMap{{"type", "iphoneScan"}, {"udid", "P1"}, {"stage", "listing"}}) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(listing(), 1);
    // With no file to size, neither "sizing" nor "arranging" is sent.
    EXPECT_EQ(m.events("iphoneScan").size(), 1u);
    // A lost connection renews it and runs the scan again: a second "listing" for it.
    m.api().failOn(Op::DirectoryOpen, 1, 11);
    EXPECT_TRUE(m.list("iphone.media").empty());
    // Events add up over the test: one from the first scan, one from the attempt that lost its
    // connection and one from its repeat.
    EXPECT_EQ(listing(), 3);
}

TEST(IPhoneListing, Children) {
    MediaRig m([](FakeMobileDeviceApi &api) {
        api.addFile("/DCIM/100APPLE/IMG_1.JPG", "12345", {{"st_birthtime", ns(1000)}});
        api.addFile("/DCIM/100APPLE/README", "r");
        api.addFolder("/DCIM/100APPLE/sub");
        api.addFile("/DCIM/101APPLE/IMG_2.JPG", "1");
        api.addFile("/DCIM/101APPLE/IMG_3.JPG", "1");
        api.addFile("/DCIM/.hidden", "h");
        // These names are listed beside the three added above. ".." counts nowhere; "a/b" and ""
        // count towards the folder's total but get no entry of their own. That is how the folder
        // has count 5 below and yet lists 3 entries.
        api.setListing("/DCIM/100APPLE", {"..", "a/b", ""});
        api.setAfcText(FakeMobileDeviceApi::kObjectNotFound, "Object not found");
    });
    const ValueList top = m.list("iphone.children", ValueMap{{"path", ""}});
    ASSERT_EQ(top.size(), 3u);
    // Browsing shows hidden files, which the media scan leaves out. There is no "modified" because
    // the file was added without a date.
    EXPECT_EQ(top[0], Value(ValueMap{{"path", ".hidden"}, {"name", ".hidden"}, {"dir", false}, {"size", 1LL}}));
    // Every name the phone lists counts, unusable ones too ("." and ".." never do).
    EXPECT_EQ(top[1], Value(ValueMap{{"path", "100APPLE"}, {"name", "100APPLE"}, {"dir", true}, {"count", 5LL}}));
    EXPECT_EQ(top[2], Value(ValueMap{{"path", "101APPLE"}, {"name", "101APPLE"}, {"dir", true}, {"count", 2LL}}));
    // A folder that cannot be listed has no count (its own listing is the third).
    m.api().failOn(Op::DirectoryOpen, 3, 7);
    // Folders are opened in the order /DCIM, 100APPLE, 101APPLE, so the third open is that of
    // 101APPLE. Its refusal costs that one entry its count; the call still succeeds and 100APPLE
    // keeps its own.
    const ValueList again = m.list("iphone.children", ValueMap{{"path", ""}});
    ASSERT_EQ(again.size(), 3u);
    EXPECT_TRUE(again[1].map()->contains(u"count"));
    EXPECT_EQ(again[2], Value(ValueMap{{"path", "101APPLE"}, {"name", "101APPLE"}, {"dir", true}}));

    const ValueList inner = m.list("iphone.children", ValueMap{{"path", "100APPLE"}});
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner[0], Value(ValueMap{{"path", "100APPLE/IMG_1.JPG"},
                                       {"name", "IMG_1.JPG"},
                                       {"dir", false},
                                       {"size", 5LL},
                                       {"modified", 1000LL}}));
    EXPECT_EQ(inner[1], Value(ValueMap{{"path", "100APPLE/README"}, {"name", "README"}, {"dir", false}, {"size", 1LL}}));
    EXPECT_EQ(inner[2], Value(ValueMap{{"path", "100APPLE/sub"}, {"name", "sub"}, {"dir", true}}));
    // A name without an extension needs a request of its own to learn whether it is a file or a
    // folder. One with an extension is taken for a file, which saves a round trip for nearly
    // everything in a camera folder.
    EXPECT_EQ(asked(m.api(), Op::FileInfoOpen, "/DCIM/100APPLE/README"), 2); // its kind, then its size
    EXPECT_EQ(asked(m.api(), Op::FileInfoOpen, "/DCIM/100APPLE/IMG_1.JPG"), 1); // its size only
    EXPECT_EQ(m.rig->log.containing("Murnavelle iPhone P1: skipped 2 unusable names in /DCIM/100APPLE").size(), 1);

    const MethodReply missing = m.call("iphone.children", ValueMap{{"path", "NOPE"}});
    ASSERT_TRUE(missing.isError());
    // The text is the one set for this code at the top of the test, followed by the phone's full
    // path and not the "NOPE" App asked for.
    EXPECT_EQ(missing.message, QStringLiteral("Object not found: /DCIM/NOPE"));
}

TEST(IPhoneSizing, WorkersAndConnections) {
    // Even an empty pass has one worker, never zero.
    EXPECT_EQ(sizingWorkers(0), 1);
    struct Row {
        int files;
        int extraOpens;
    };
    // The rows fit one worker for each full 40 files, at least one and at most eight, with the
    // control connection serving the first: 79 / 40 = 1 opens nothing more, 80 / 40 = 2 opens one,
    // 319 / 40 = 7 opens six. 320 reaches eight workers, and 5000 stays there.
    for (const Row r : {Row{39, 0}, Row{40, 0}, Row{79, 0}, Row{80, 1}, Row{319, 6}, Row{320, 7}, Row{5000, 7}}) {
        MediaRig m([&](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", r.files); });
        // Counting starts before the first request, so the control connection's own open is among
        // those counted below.
        m.api().clearCalls();
        const ValueList media = m.list("iphone.media");
        ASSERT_EQ(media.size(), static_cast<std::size_t>(r.files));
        // The control connection, then the pass's own.
        EXPECT_EQ(m.api().count(Op::AfcOpen), 1 + r.extraOpens) << r.files;
        EXPECT_EQ(m.api().count(Op::FileInfoOpen), r.files) << r.files;
        // As many distinct paths as requests means that each file was asked about exactly once: no
        // two workers took the same one and none was passed over.
        std::set<std::string> each;
        for (const auto &c : m.api().calls(Op::FileInfoOpen))
            each.insert(c.args);
        EXPECT_EQ(each.size(), static_cast<std::size_t>(r.files));
        for (const Value &e : media)
            EXPECT_TRUE(e["size"].isInt());
        EXPECT_EQ(m.api().openHandles(), 2) << "only the control connection (service and AFC) stays open";
    }
}

TEST(IPhoneSizing, RefusedSecondConnection) {
    // 100 files make two workers, so the pass wants exactly one connection besides the control
    // one. That is the second AfcOpen, the one refused below.
    MediaRig m([](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", 100); });
    m.api().clearCalls();
    m.api().failOn(Op::AfcOpen, 2, 7); // the control connection opens, the pass's does not
    const ValueList media = m.list("iphone.media");
    ASSERT_EQ(media.size(), 100u);
    for (const Value &e : media)
        EXPECT_TRUE(e["size"].isInt());
    std::set<std::uint64_t> connections;
    for (const auto &c : m.api().calls(Op::FileInfoOpen))
        connections.insert(c.ref);
    // A single connection answered for all 100 files: the worker left without one costs speed, not
    // sizes.
    EXPECT_EQ(connections.size(), 1u);
}

TEST(IPhoneSizing, RefusedServiceEndsTheSession) {
    // The phone refuses the pass's file service: the session ends with it, the control
    // connection too, and the pass goes on with a connection of its own.
    MediaRig m([](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", 100); });
    // Failures are counted from this call on. The first StartService belongs to the control
    // connection and the second to the pass. This is a step earlier than the refused AfcOpen of
    // the test above, and it has a wider effect.
    m.api().failOn(Op::StartService, 2, 7);
    const ValueList media = m.list("iphone.media");
    ASSERT_EQ(media.size(), 100u);
    for (const Value &e : media)
        EXPECT_TRUE(e["size"].isInt());
    // The next request opens the control connection again.
    EXPECT_EQ(m.list("iphone.children", ValueMap{{"path", "100APPLE"}}).size(), 100u);
}

TEST(IPhoneSizing, ProgressEvents) {
    // 39 files stay with one worker, so results arrive one by one and the clock is read in a fixed
    // order. With a second worker the "done" values would depend on thread timing.
    MediaRig m([](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", 39); });
    // 30 ms a reading: one worker reads once per file, so every third result is over
    // 80 ms after the last event.
    m.clock.setStep(30);
    m.list("iphone.media");
    std::vector<ValueMap> events = m.events("iphoneScan");
    // Guards the reads of the first, second and last event below.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(Value(events.front()), Value(ValueMap{{"type", "iphoneScan"}, {"udid", "P1"}, {"stage", "listing"}}));
    EXPECT_EQ(Value(events[1]),
              Value(ValueMap{{"type", "iphoneScan"}, {"udid", "P1"}, {"stage", "sizing"}, {"done", 0LL}, {"total", 39LL}}));
    std::vector<std::int64_t> done;
    // Skips the two opening events and the closing "arranging" one. Adding to `i` instead of
    // subtracting from the unsigned size cannot wrap.
    for (std::size_t i = 2; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].find(u"stage")->string()->toStdString(), "sizing");
        done.push_back(*events[i].find(u"done")->integer());
    }
    std::vector<std::int64_t> every3;
    // Three readings of 30 ms make 90, the first multiple over 80, so "done" goes 3, 6, 9 and on
    // to 39.
    for (int d = 3; d <= 39; d += 3)
        every3.push_back(d);
    EXPECT_EQ(done, every3);
    EXPECT_EQ(Value(events.back()), Value(ValueMap{{"type", "iphoneScan"},
                                                   {"udid", "P1"},
                                                   {"stage", "arranging"},
                                                   {"done", 39LL},
                                                   {"total", 39LL}}));
    // Nothing pending: neither stage.
    m.list("iphone.media");
    events = m.events("iphoneScan");
    EXPECT_EQ(events.back().find(u"stage")->string()->toStdString(), "listing");
}

TEST(IPhoneSizing, StatEntry) {
    using Info = std::map<std::string, std::string>;
    struct Row {
        Info info;
        std::optional<StatCache::Entry> entry;
    };
    // The size is required and must be a number from end to end, sign allowed; without it there is
    // no entry at all. The date is optional and falls to 0. st_birthtime wins over st_mtime as
    // soon as it is present, even when unreadable: "x" gives 0, not the 9 of the other field.
    // Nanoseconds are cut towards zero, so 1999999 becomes 1 and -1999999 becomes -1, not -2.
    const Row rows[] = {
        {{{"st_size", "+5"}}, StatCache::Entry{5, 0}},
        {{{"st_size", "-3"}}, StatCache::Entry{-3, 0}},
        {{{"st_size", "9223372036854775807"}}, StatCache::Entry{9223372036854775807LL, 0}},
        {{{"st_size", "9223372036854775808"}}, std::nullopt},
        {{{"st_size", "12abc"}}, std::nullopt},
        {{{"st_size", ""}}, std::nullopt},
        {{{"st_size", "+"}}, std::nullopt},
        {{}, std::nullopt},
        {{{"st_mtime", "5"}}, std::nullopt},
        {{{"st_size", "1"}, {"st_birthtime", "2000000"}, {"st_mtime", "9000000"}}, StatCache::Entry{1, 2}},
        {{{"st_size", "1"}, {"st_birthtime", "x"}, {"st_mtime", "9000000"}}, StatCache::Entry{1, 0}},
        {{{"st_size", "1"}, {"st_mtime", "1999999"}}, StatCache::Entry{1, 1}},
        {{{"st_size", "1"}, {"st_mtime", "-1999999"}}, StatCache::Entry{1, -1}},
        {{{"st_size", "1"}, {"st_mtime", "0"}}, StatCache::Entry{1, 0}},
    };
    for (const Row &r : rows) {
        std::string text;
        for (const auto &[k, v] : r.info)
            text += k + "=" + v + " ";
        EXPECT_EQ(statEntry(r.info), r.entry) << text;
    }
    // The lowest value has no positive counterpart in int64, so reading the digits as a positive
    // int64 and negating at the end would fail on it.
    EXPECT_EQ(decimalInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

// ---- the stat cache ----

TEST(IPhoneStatCache, RescanAsksNothing) {
    MediaRig m([](FakeMobileDeviceApi &api) {
        addFiles(api, "100APPLE", 5);
        api.addFile("/DCIM/100APPLE/ZERO.JPG", "z", {{"st_mtime", "0"}});
    });
    const ValueList first = m.list("iphone.media");
    // Taken after the first scan has written the file, to be compared with its state after the
    // second.
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(m.cacheFile()).constData(), &before), 0);
    // Qt's permission flags use one hex digit per class, so 0x0077 covers group and others. The
    // constant is hexadecimal, unlike the octal of chmod.
    EXPECT_EQ(QFileInfo(m.files).permissions() & 0x0077, 0) << "owner only";
    m.api().clearCalls();
    m.events("iphoneScan");
    // Leaves only the second scan's events for the count below, which must be the single
    // "listing".
    m.rig->received.clear();
    const ValueList second = m.list("iphone.media");
    EXPECT_EQ(second, first);
    EXPECT_EQ(m.api().count(Op::FileInfoOpen), 0);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(m.cacheFile()).constData(), &after), 0);
    // A file replaced by renaming a new one over it would have another inode, and one rewritten in
    // place another time. Both unchanged means that a scan which learned nothing did not write.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(m.events("iphoneScan").size(), 1u);
    // "modified" 0 stays 0 in the file and out of the reply.
    const auto read = StatCache::decode(readAll(m.cacheFile()));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("100APPLE/ZERO.JPG"), (StatCache::Entry{1, 0}));
    for (const Value &e : second) {
        if (e["name"] == Value("ZERO.JPG")) {
            EXPECT_FALSE(e.map()->contains(u"modified"));
        }
    }
}

TEST(IPhoneStatCache, NothingLearnedWritesNothing) {
    MediaRig m([](FakeMobileDeviceApi &api) {
        // Neither size is a whole number, so no entry can be made: the reply goes without "size"
        // and there is nothing to store.
        api.addFile("/DCIM/100APPLE/A.JPG", "a", {{"st_size", "x"}});
        api.addFile("/DCIM/100APPLE/B.JPG", "b", {{"st_size", "12abc"}});
    });
    const ValueList media = m.list("iphone.media");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_FALSE(media[0].map()->contains(u"size"));
    EXPECT_FALSE(QFile::exists(m.cacheFile()));
    // Listed, but every information request fails.
    MediaRig ghosts([](FakeMobileDeviceApi &api) { api.setListing("/DCIM/100APPLE", {"GONE1.JPG", "GONE2.JPG"}); });
    const ValueList gone = ghosts.list("iphone.media");
    ASSERT_EQ(gone.size(), 2u);
    // GONE1 comes second because higher numbers go first. A file whose request fails is still
    // listed, only without size and date.
    EXPECT_EQ(gone[1], Value(ValueMap{{"path", "100APPLE/GONE1.JPG"}, {"name", "GONE1.JPG"}, {"dir", false}}));
    EXPECT_FALSE(QFile::exists(ghosts.cacheFile()));
    EXPECT_TRUE(QFileInfo(ghosts.files).isDir());
}

TEST(IPhoneStatCache, UnreadableFileIsIgnoredWhole) {
    // Four of the texts set an intact entry beside one that has a fraction, a quoted number, no
    // "modified" or a size one past the int64 maximum. A single bad entry discards the whole file,
    // the intact one included.
    const char *const texts[] = {
        "{",
        R"({"OLD/x.JPG":{"size":1,"modified":1},"100APPLE/IMG_0001.JPG":{"size":1.5,"modified":0}})",
        R"({"OLD/x.JPG":{"size":1,"modified":1},"100APPLE/IMG_0001.JPG":{"size":"12","modified":0}})",
        R"({"OLD/x.JPG":{"size":1,"modified":1},"100APPLE/IMG_0001.JPG":{"size":12}})",
        R"({"OLD/x.JPG":{"size":1,"modified":1},"100APPLE/IMG_0001.JPG":{"size":9223372036854775808,"modified":0}})",
        R"([1,2])",
    };
    for (const char *text : texts) {
        MediaRig m([](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", 2); });
        // Opening a QFile for writing does not create missing folders, and the file has to be in
        // place before the first scan reads it.
        QDir().mkpath(m.files);
        QFile f(m.cacheFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        m.list("iphone.media");
        // Both files are asked about as if there had been no cache, and the scan then replaces the
        // damaged file with a readable one of two entries.
        EXPECT_EQ(m.api().count(Op::FileInfoOpen), 2) << text;
        const auto read = StatCache::decode(readAll(m.cacheFile()));
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->size(), 2u) << text;
        EXPECT_FALSE(read->count("OLD/x.JPG")) << text;
    }
    // Further members of an entry are ignored; integers round-trip exactly.
    const auto read = StatCache::decode(R"({"a/b":{"size":9223372036854775807,"modified":-1,"x":"y"}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("a/b"), (StatCache::Entry{9223372036854775807LL, -1}));
    const std::map<QString, StatCache::Entry> entries{{"A/0.JPG", {0, 0}}, {"A/1.JPG", {7, 1700000000000}}};
    // The 0 date must be written out rather than dropped, because the decoder refuses an entry
    // without "modified", as the fourth text above shows.
    EXPECT_EQ(StatCache::decode(StatCache::encode(entries)), entries);
    EXPECT_FALSE(StatCache::encode(entries).contains(' '));
}

// A damaged file of nested brackets is refused at once, in little memory.
TEST(IPhoneStatCache, DeeplyNestedFileIsRefusedCheaply) {
    // About 5.2 million brackets. A parser that kept just 16 bytes for each open one would need
    // some 80 MB, over the bound checked below.
    const QByteArray brackets(5 << 20, '[');
    // The nesting begins in turn at the top level, in place of an entry and in place of an entry's
    // size, so each level of the decoder has to refuse it.
    for (const QByteArray &text : {brackets, "{\"a\":" + brackets, "{\"a\":{\"size\":" + brackets}) {
        const PeakMemory memory;
        EXPECT_EQ(StatCache::decode(text), std::nullopt);
        // Where the peak cannot be measured, the refusal itself is still checked.
        if (memory.usable()) {
            EXPECT_LT(memory.risenMb(), 64);
        }
    }
}

TEST(IPhoneStatCache, TwoPhonesTwoFiles) {
    // Both phones show the same three paths through one fake, so the replies alone could not
    // reveal a cache shared between them. The files on disk do.
    MediaRig m([](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", 3); }, {"P1", "P2"});
    m.list("iphone.media", ValueMap{{"udid", "P1"}});
    EXPECT_TRUE(QFile::exists(m.cacheFile("P1")));
    EXPECT_FALSE(QFile::exists(m.cacheFile("P2")));
    m.list("iphone.media", ValueMap{{"udid", "P2"}});
    EXPECT_EQ(StatCache::decode(readAll(m.cacheFile("P2")))->size(), 3u);
}

TEST(IPhoneStatCache, StaleEntriesGo) {
    // Outlives both rigs, so the second one finds the cache file the first one left.
    QTemporaryDir home;
    const auto valueOf = [](const ValueList &media, const char *name, const char *key) {
        for (const Value &e : media)
            if (e["name"] == Value(name))
                return e[key];
        return Value();
    };
    {
        // The inner block ends this rig before the next one starts on the same folder.
        MediaRig m([](FakeMobileDeviceApi &api) { addFiles(api, "100APPLE", 3); }, {"P1"}, home.path());
        m.list("iphone.media");
        m.api().remove("/DCIM/100APPLE/IMG_0002.JPG");
        m.list("iphone.media");
        EXPECT_FALSE(StatCache::decode(readAll(m.cacheFile()))->count("100APPLE/IMG_0002.JPG"));
        // A listing cut short drops nothing.
        m.api().failListingAfter("/DCIM/100APPLE", 1, 7);
        // A name missing from an incomplete listing is no proof that its file is gone, so both
        // remaining entries stay.
        m.list("iphone.media");
        EXPECT_EQ(StatCache::decode(readAll(m.cacheFile()))->size(), 2u);
    }
    // The bridge starts again; the phone has a new IMG_0002, another size and date.
    MediaRig m(
        [](FakeMobileDeviceApi &api) {
            addFiles(api, "100APPLE", 3);
            api.remove("/DCIM/100APPLE/IMG_0002.JPG");
            // The old IMG_0002 had 2 bytes and the date 1600000000002, so an answer from a stale
            // entry could not pass for the new file.
            api.addFile("/DCIM/100APPLE/IMG_0002.JPG", std::string(1000, 'n'), {{"st_mtime", ns(1'700'000'000'000)}});
        },
        {"P1"}, home.path());
    const ValueList media = m.list("iphone.media");
    EXPECT_EQ(valueOf(media, "IMG_0002.JPG", "size"), Value(1000LL));
    EXPECT_EQ(valueOf(media, "IMG_0002.JPG", "modified"), Value(1'700'000'000'000LL));
    // Only IMG_0002 is asked about: 1 and 3 come from the stored file. Had the removed file's
    // entry survived, this would be 0 and the reply would carry the old size.
    EXPECT_EQ(m.api().count(Op::FileInfoOpen), 1);
}

TEST(IPhoneStatCache, UdidsThatCannotNameAFile) {
    QTemporaryDir home;
    const QString files = home.path() + QStringLiteral("/iphone-files");
    MediaRequests media(Clock::system(), MediaRequests::Options{files, nullptr});
    // The udid becomes part of a path, so separators, the empty text and anything over 64
    // characters are refused. The check after the loop shows that exactly 64 still pass.
    for (const std::string &udid : {std::string("../x"), std::string("a/b"), std::string(), std::string(65, 'a')}) {
        const std::shared_ptr<StatCache> cache = StatCache::forPhone(files, udid);
        // An empty path marks a cache without a file. It takes and returns entries as usual, and
        // save() leaves the disk alone.
        EXPECT_TRUE(cache->file().isEmpty());
        cache->record("100APPLE/A.JPG", {1, 1});
        cache->save();
        EXPECT_EQ(cache->entry("100APPLE/A.JPG"), (StatCache::Entry{1, 1})) << "kept in memory";
        EXPECT_TRUE(media.photosFolder(udid).isEmpty());
    }
    // Walks from `home`, not from `files`, because "../x" would land one level above the cache
    // folder. Hidden entries and folders count too, so even a directory created on the way would
    // show.
    QDirIterator it(home.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList found;
    while (it.hasNext())
        found << it.next();
    EXPECT_TRUE(found.isEmpty()) << found.join(", ").toStdString();
    EXPECT_FALSE(media.photosFolder(std::string(64, 'a')).isEmpty());
}

// ---- downloads beside scans ----

TEST(IPhoneConcurrency, ScanRunsBesideDownloads) {
    constexpr std::size_t kMiB = 1 << 20;
    MediaRig m([](FakeMobileDeviceApi &api) {
        addFiles(api, "100APPLE", 100);
        // Large enough, with the delay set on every read below, for the copy to be still running
        // when the scan has finished.
        api.addFile("/DCIM/101APPLE/SLOW.MOV", std::string(200 * kMiB, 's'));
        for (int i = 0; i < 4; ++i) {
            // Lengths of 8 MiB plus 0 to 3 bytes give each file its own size, and three of them do
            // not end on a round block.
            std::string bytes(8 * kMiB + static_cast<std::size_t>(i), '\0');
            // The pattern depends on i, so the files differ in content: at k = 11, F0 holds 33 >>
            // 5 = 1 and F3 holds 66 >> 5 = 2. A digest reported for the wrong file would therefore
            // not match.
            for (std::size_t k = 0; k < bytes.size(); ++k)
                bytes[k] = static_cast<char>((k * (i + 3)) >> 5);
            api.addFile("/DCIM/102APPLE/F" + std::to_string(i) + ".MOV", bytes);
        }
    });
    // A slow copy is under way; the scan of the same phone answers while it runs.
    m.api().setReadLatency(std::chrono::milliseconds(10));
    const QString slowTarget = m.dir.path() + QStringLiteral("/slow");
    // The reply is written through a pointer on the main thread, so this must stay alive until it
    // has come. The same goes for `replies` below.
    std::optional<MethodReply> slow;
    m.rig->callInto("iphone.download",
                    ValueMap{{"udid", "P1"}, {"path", "101APPLE/SLOW.MOV"}, {"target", slowTarget}, {"token", "slow"}},
                    &slow);
    // The target's appearance shows that the copy has begun. Without this wait the scan might run
    // before the download and prove nothing.
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return QFile::exists(slowTarget); }));
    const ValueList media = m.list("iphone.media");
    EXPECT_EQ(media.size(), 105u);
    EXPECT_FALSE(slow.has_value()) << "the scan replied first";
    ASSERT_TRUE(m.call("iphone.cancel", ValueMap{{"token", "slow"}}).isSuccess());
    // The answer to "iphone.cancel" and the end of the download are separate replies, so the
    // second one is waited for by itself.
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return slow.has_value(); }));
    EXPECT_EQ(slow->message, QStringLiteral("Cancelled"));
    m.api().setReadLatency(std::chrono::milliseconds(0));

    // Four at once, each on its own connection, each digest that of its file.
    std::optional<MethodReply> replies[4];
    QStringList targets;
    for (int i = 0; i < 4; ++i) {
        targets << m.dir.path() + QStringLiteral("/f") + QString::number(i);
        m.rig->callInto("iphone.download",
                        ValueMap{{"udid", "P1"},
                                 {"path", QStringLiteral("102APPLE/F%1.MOV").arg(i)},
                                 {"target", targets.back()},
                                 {"token", QStringLiteral("f%1").arg(i)}},
                        &replies[i]);
    }
    ASSERT_TRUE(IPhoneRig::waitFor([&] {
        return std::all_of(std::begin(replies), std::end(replies), [](const auto &r) { return r.has_value(); });
    }));
    const std::vector<ValueMap> events = m.events("download");
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(replies[i]->isSuccess()) << replies[i]->message.toStdString();
        // The digest comes in a "download" event, not in the reply, and is matched by token
        // because the events of all four copies are mixed.
        QString digest;
        for (const ValueMap &e : events)
            if (*e.find(u"token") == Value(QStringLiteral("f%1").arg(i)) && e.contains(u"blake3"))
                digest = *e.find(u"blake3")->string();
        // Compares the reported digest with one computed from the file on disk. A copy cut short
        // could still agree with its own digest, which is why the size is checked against the
        // source's length as well.
        EXPECT_EQ(digest, b3sum(targets[i])) << i;
        EXPECT_EQ(QFileInfo(targets[i]).size(), static_cast<qint64>(8 * kMiB + i));
    }
}
