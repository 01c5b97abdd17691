/*
 * Checks how lines of an FTP directory listing become RemoteEntry values. Two table-driven tests
 * pass single lines to parseMachineLine or parseListLine and hand the result to expectEntry
 * together with the wanted entry, where an empty optional means that the line must be dropped. A
 * last test runs parseListing over several lines at once. The ls-style lines can lack a year, so
 * their parser is given a fixed current time, which keeps the results independent of the day the
 * test runs.
 */
#include "app/services/transport/ftp/ftp_listing.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <vector>

using namespace mv;
using namespace mv::ftp;

namespace {

// Left-out time parts mean midnight. The result has whole seconds, so a row that needs a fraction
// adds microseconds itself.
Timestamp utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return Timestamp::fromMs(QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch());
}

// An empty size or modified means the parser must leave the value unset, which is different from
// reporting zero.
struct Expected {
    QString name;
    bool isDir;
    std::optional<qint64> size;
    std::optional<Timestamp> modified;
};

void expectEntry(const std::optional<RemoteEntry> &entry, const std::optional<Expected> &expected,
                 const char *line) {
    // Adds the raw line to any failure below, since the assertions themselves sit in a helper
    // shared by all rows.
    SCOPED_TRACE(line);
    // A failed ASSERT leaves only this helper, so the caller's loop still goes on to the next row.
    // It also guards the dereferences below.
    ASSERT_EQ(entry.has_value(), expected.has_value());
    if (!entry)
        return;
    EXPECT_EQ(entry->name, expected->name);
    EXPECT_EQ(entry->isDir, expected->isDir);
    EXPECT_EQ(entry->size, expected->size);
    EXPECT_EQ(entry->modified, expected->modified);
}

} // namespace

TEST(FtpListing, MachineLines) {
    struct Row {
        const char *line;
        std::optional<Expected> expected;
    };
    // The name starts after the first space, so later blanks, # and % stay in it, while a trailing
    // carriage return is cut. Fact names and type values match in either case. A fraction of .5
    // adds 500000 microseconds. An unreadable size or time empties just that value, but a missing
    // type, or an entry for the folder itself or its parent, drops the line.
    const std::vector<Row> rows = {
        {"type=file;size=1234;modify=20240501090307;perm=r; IMG 1.jpg\r",
         Expected{"IMG 1.jpg", false, 1234, utc(2024, 5, 1, 9, 3, 7)}},
        {"Type=DIR;Modify=20231231235959.5;Perm=el; 2023",
         Expected{"2023", true, std::nullopt, Timestamp::fromUs(utc(2023, 12, 31, 23, 59, 59).us + 500000)}},
        {"type=OS.unix=slink:/x;size=9;modify=20240101000000; latest", Expected{"latest", false, 9, utc(2024, 1, 1)}},
        {"type=file;size=5; no time", Expected{"no time", false, 5, std::nullopt}},
        {"type=file;size=big;modify=2024; odd facts", Expected{"odd facts", false, std::nullopt, std::nullopt}},
        {"type=file;size=3;modify=20240101000000; \xc3\xa9t\xc3\xa9 #1 100%.jpg",
         Expected{QStringLiteral("été #1 100%.jpg"), false, 3, utc(2024, 1, 1)}},
        {"type=cdir;modify=20240101000000; .", std::nullopt},
        {"type=pdir;modify=20240101000000; ..", std::nullopt},
        {"type=dir;modify=20240101000000; ..", std::nullopt},
        {"type=OS.unix=chr-1/3; null", std::nullopt},
        {"size=3; untyped", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row &row : rows)
        expectEntry(parseMachineLine(row.line), row.expected, row.line);
}

TEST(FtpListing, LsLines) {
    // Rows without a year are resolved against this moment: Jan 11 08:00 lies 20 hours ahead and
    // stays in 2026, while Dec 14 would lie eleven months ahead and becomes 2025.
    const Timestamp now = utc(2026, 1, 10, 12, 0);
    struct Row {
        const char *line;
        std::optional<Expected> expected;
    };
    // One blank separates the date from the name, so a second one belongs to the name. A link
    // loses its arrow and target but keeps its size, and a folder's size is left unset. A line
    // with a year has no time and gives midnight. The group column may be absent. Devices,
    // sockets, the total line and unknown months yield no entry.
    const std::vector<Row> rows = {
        // Within the year before now, and a date at most a day ahead stays this year.
        {"-rw-r--r--    1 0        0            5 Jan 09 21:31 a b.txt",
         Expected{"a b.txt", false, 5, utc(2026, 1, 9, 21, 31)}},
        {"-rw-r--r--    1 0        0            5 Jan 11 08:00 tomorrow", Expected{"tomorrow", false, 5, utc(2026, 1, 11, 8, 0)}},
        // Further ahead than a day: last year.
        {"-rw-r--r--    1 0        0            5 Dec 14 21:31 december", Expected{"december", false, 5, utc(2025, 12, 14, 21, 31)}},
        {"drwxr-xr-x    2 ftp      ftp       4096 Mar  3  2019 old folder",
         Expected{"old folder", true, std::nullopt, utc(2019, 3, 3)}},
        {"lrwxrwxrwx    1 0        0           11 Jan 02 10:00 latest -> 2026/01/x.jpg",
         Expected{"latest", false, 11, utc(2026, 1, 2, 10, 0)}},
        {"-rw-r--r--   1 owner    group  123456789 Jan 01 00:00  leading blank", Expected{" leading blank", false, 123456789, utc(2026, 1, 1)}},
        {"-rw-r--r--   1 501          77 Jan 01 00:00 no group\r", Expected{"no group", false, 77, utc(2026, 1, 1)}},
        {"crw-rw-rw-    1 0        0       1,   3 Jan 01 00:00 null", std::nullopt},
        {"srwxr-xr-x    1 0        0            0 Jan 01 00:00 socket", std::nullopt},
        {"total 12", std::nullopt},
        {"drwxr-xr-x    2 0        0         4096 Jan 01 00:00 .", std::nullopt},
        {"-rw-r--r--    1 0        0            5 Foo 01 00:00 badmonth", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row &row : rows)
        expectEntry(parseListLine(row.line, now), row.expected, row.line);
}

TEST(FtpListing, AWholeListingKeepsItsOrderAndSkipsWhatItCannotRead) {
    // The bad line sits between two good ones, so a parser that stopped at it would lose the
    // second. Having b before a would expose any sorting by name.
    const QByteArray listing = "type=dir;modify=20240101000000; b\r\n"
                               "unreadable\r\n"
                               "type=file;size=1;modify=20240101000000; a\r\n";
    // The real clock does no harm here, because these lines carry full dates and only names and
    // order are checked.
    const QList<RemoteEntry> entries = parseListing(listing, true, Timestamp::now());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].name, QStringLiteral("b"));
    EXPECT_EQ(entries[1].name, QStringLiteral("a"));
}
