// checksums.b3: the text, merges into an existing list, the b3sum tool's view of
// it, and the paths a list may name.

#include "app/core/errors.h"
#include "app/services/ingest/checksum_file.h"

#include "../transport/test_files.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

// Every digest here is 64 hex digits, the length of a BLAKE3 hash in hex. kC repeats 16 digits
// four times and mixes numerals with letters.
const QString kA = QString(64, 'a');
const QString kB = QString(64, 'b');
const QString kC = QStringLiteral("0123456789abcdef").repeated(4);

// Missing parent folders are made first, because QFile::open does not make them. An existing file
// is truncated, and the bytes are flushed when `f` goes out of scope, so callers can read the file
// at once. A failed ASSERT leaves only this helper, not the test that called it.
void putBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

using test::ToolRun;

// b3sum run inside `folder`; a run that did not end has exit code -1.
ToolRun b3sumIn(const QString &folder, const QStringList &args) {
    // The tool gets names relative to `folder`, so the names it prints can be compared with the
    // keys of a list kept there.
    const ToolRun run = test::runTool(QStringLiteral("b3sum"), args, {}, folder);
    EXPECT_TRUE(run.error.isEmpty()) << run.error.toStdString();
    return run;
}

TEST(ChecksumTextTest, RoundTripsAndReadsWhatOthersWrite) {
    const Checksums entries = {
        {"DCIM/100 TRIP/IMG 1.JPG", kA}, {"a\\b", kB}, {"c\nd", kC}, {"é.jpg", kA}, {"Z.jpg", kB}, {"_", kC}};
    const QByteArray text = formatChecksums(entries);
    // Lines are ordered by the plain name, not by the written line: D, Z, _, a, c, é. A name
    // holding a backslash or a newline gets a backslash in front of its hash, and those characters
    // are written as two, so the six entries stay six lines.
    EXPECT_EQ(text, (kA + "  DCIM/100 TRIP/IMG 1.JPG\n" + kB + "  Z.jpg\n" + kC + "  _\n" + "\\" + kB + "  a\\\\b\n" +
                     "\\" + kC + "  c\\nd\n" + kA + "  é.jpg\n")
                        .toUtf8());
    EXPECT_EQ(parseChecksums(text), entries);
    // An empty list is zero bytes, not a blank line.
    EXPECT_EQ(formatChecksums({}), QByteArray());

    struct Case {
        const char *name;
        QByteArray text;
        Checksums expected;
    };
    // The expected value below is the lower-case kC, so the parser has to fold the case of a hash.
    const QByteArray upper = kC.toUpper().toLatin1();
    // The malformed lines are, in turn: no hash, 63 digits, one space, no name, a non-hex digit,
    // 65 digits, two leading backslashes and a blank line. Each is skipped without stopping the
    // parse, and the last line counts although no newline ends it. An unknown escape such as \q
    // keeps just its letter. A byte that is not UTF-8 goes through the same conversion as
    // QString::fromUtf8, which the expected key uses.
    const QList<Case> cases = {
        {"upper-case hex, CRLF", upper + "  a.jpg\r\n" + kA.toLatin1() + "  b.jpg\r\n", {{"a.jpg", kC}, {"b.jpg", kA}}},
        {"later line wins", kA.toLatin1() + "  a.jpg\n" + kB.toLatin1() + "  a.jpg\n", {{"a.jpg", kB}}},
        {"malformed lines",
         "not a line\n" + kA.left(63).toLatin1() + "  short.jpg\n" + kA.toLatin1() + " one-space.jpg\n" +
             kA.toLatin1() + "  \n" + QByteArray(64, 'g') + "  nonhex.jpg\n" + kA.toLatin1() + "a  long.jpg\n" +
             "\\\\" + kA.toLatin1() + "  two.jpg\n\n" + kB.toLatin1() + "  ok.jpg",
         {{"ok.jpg", kB}}},
        {"escapes", "\\" + kA.toLatin1() + "  x\\\\y\\nz\\q\n", {{"x\\y\nzq", kA}}},
        {"binary junk",
         QByteArray("\0\xff\xfe\n", 4) + kA.toLatin1() + "  \xff.jpg\n",
         {{QString::fromUtf8("\xff.jpg"), kA}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseChecksums(c.text), c.expected);
    }
}

TEST(ChecksumTextTest, SortedByUtf16CodeUnits) {
    // U+FF21 (one unit) sorts before U+1F600 (a surrogate pair, 0xD83D…) in UTF-8 order
    // the other way round: the list follows UTF-16.
    const Checksums entries = {{QString::fromUtf8("\xef\xbc\xa1"), kA}, {QString::fromUtf8("\xf0\x9f\x98\x80"), kB},
                               {"a", kC}};
    const QList<QByteArray> lines = formatChecksums(entries).split('\n');
    // Three entries split into four pieces, since the text ends in a newline and the last piece is
    // empty. The check is fatal because the indexes below rely on it.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith("  a"));
    // The first unit decides: 0x0061, then 0xD83D, then 0xFF21. By UTF-8 bytes 0xEF would come
    // before 0xF0 and swap the last two.
    EXPECT_TRUE(lines[1].endsWith("\xf0\x9f\x98\x80"));
    EXPECT_TRUE(lines[2].endsWith("\xef\xbc\xa1"));
}

TEST(ChecksumMergeTest, MergesReplaceLinesAndKeepTheRest) {
    QTemporaryDir tmp;
    const QString file = tmp.filePath("checksums.b3");
    // No list exists yet, so the first merge also has to create the file.
    runSync(mergeChecksumFile(file, {{"b.jpg", kA}, {"a.jpg", kA}, {"c.jpg", kA}}));
    // The hash goes in as upper case and is expected back in lower case, on a line that replaces
    // the old one.
    runSync(mergeChecksumFile(file, {{"b.jpg", kB.toUpper()}}));
    EXPECT_EQ(test::readFile(file), (kA + "  a.jpg\n" + kB + "  b.jpg\n" + kA + "  c.jpg\n").toUtf8());
    // A second ingest into the same root adds its lines; unreadable lines go.
    putBytes(file, test::readFile(file) + "garbage\n");
    runSync(mergeChecksumFile(file, {{"2024/d.jpg", kC}}));
    EXPECT_EQ(parseChecksums(test::readFile(file)),
              (Checksums{{"a.jpg", kA}, {"b.jpg", kB}, {"c.jpg", kA}, {"2024/d.jpg", kC}}));
    EXPECT_FALSE(test::readFile(file).contains("garbage"));

    // No ".tmp" can be written (a folder is in its place): the old list stays whole.
    const QByteArray before = test::readFile(file);
    QDir().mkpath(file + ".tmp");
    try {
        runSync(mergeChecksumFile(file, {{"e.jpg", kA}}));
        ADD_FAILURE() << "the merge reported success";
    } catch (const FileSystemError &e) {
        // The path in the error is that of the temporary file, which shows that the merge stopped
        // before it touched the list itself.
        EXPECT_EQ(e.path(), file + ".tmp");
    }
    EXPECT_EQ(test::readFile(file), before);
    // Cleaning up after the failure must not remove something the merge did not make.
    EXPECT_TRUE(QFileInfo(file + ".tmp").isDir());
}

TEST(ChecksumMergeTest, TheB3sumToolChecksOurLists) {
    QTemporaryDir tmp;
    const QString root = tmp.filePath("root");
    const QStringList names = {"a\\b", "c\nd", "e f", "é.jpg", "DCIM/100 TRIP/IMG 1.JPG"};
    Checksums ours;
    for (int i = 0; i < names.size(); ++i) {
        const QString path = root + "/" + names[i];
        // Sizes run from 1000 to 201000 bytes and each file has its own seed, so a hash filed
        // under the wrong name would not match.
        test::writeRandomFile(path, 1000 + i * 50000, quint32(i + 1));
        ours.insert(names[i], test::b3sum(path));
    }
    runSync(mergeChecksumFile(root + "/checksums.b3", ours));
    EXPECT_EQ(b3sumIn(root, {"--check", "checksums.b3"}).exitCode, 0);

    // The tool's own list of the same files reads as ours.
    EXPECT_EQ(parseChecksums(b3sumIn(root, names).out), ours);

    QByteArray bytes = test::readFile(root + "/e f");
    // One bit changes and the length stays the same, so only the hash can give it away. "e f" is
    // the third file, 101000 bytes long, which puts index 500 well inside it.
    bytes[500] = char(bytes[500] ^ 1);
    putBytes(root + "/e f", bytes);
    const ToolRun check = b3sumIn(root, {"--check", "checksums.b3"});
    EXPECT_NE(check.exitCode, 0);
    EXPECT_TRUE(check.out.contains("e f: FAILED")) << check.out.toStdString();
    // A count of one means the other four files, with their escaped and non-ASCII names, still
    // match.
    EXPECT_EQ(check.out.count("FAILED"), 1);
}

TEST(ResolveListedTest, OnlyRegularFilesInsideTheFolderAreHashed) {
    QTemporaryDir tmp;
    const QString folder = tmp.filePath("root");
    putBytes(folder + "/a.jpg", "a");
    putBytes(folder + "/sub/b.jpg", "b");
    putBytes(folder + "/tab\tname.jpg", "t");
    putBytes(folder + "/blank.jpg ", "s");
    putBytes(tmp.filePath("outside.jpg"), "secret");
    QDir().mkpath(folder + "/dir");
    // Opening a fifo for reading normally blocks until a writer appears, so hashing one could
    // hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/fifo").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(folder + "/sub/b.jpg", folder + "/inside-link"));
    ASSERT_TRUE(QFile::link(tmp.filePath("outside.jpg"), folder + "/out-link"));
    // Reading /dev/zero never reaches an end, so a hash of it would never finish.
    ASSERT_TRUE(QFile::link("/dev/zero", folder + "/zero"));
    // This link leads to the parent folder, so "up/outside.jpg" leaves the folder without
    // containing "..".
    ASSERT_TRUE(QFile::link(tmp.path(), folder + "/up"));

    using Kind = ListedFile::Kind;
    // Answers are paths with links resolved, as "inside-link" shows by giving sub/b.jpg. The
    // temporary folder may itself lie behind a link, so the expected prefix is resolved too.
    const QString real = QFileInfo(folder).canonicalFilePath();
    struct Case {
        QString path;
        Kind kind;
        QString answer; // the file, or a part of the reason
    };
    // "a/../b" is refused although it would stay inside: the ".." alone is enough. Tabs and
    // trailing blanks belong to the name and are not trimmed. A file that is not there is
    // `missing`, kept apart from `refused`, even when its folder is absent as well.
    const QList<Case> cases = {
        {"./a.jpg", Kind::file, real + "/a.jpg"},
        {"sub/b.jpg", Kind::file, real + "/sub/b.jpg"},
        {"inside-link", Kind::file, real + "/sub/b.jpg"},
        {"/etc/passwd", Kind::refused, "absolute"},
        {"../x", Kind::refused, ".."},
        {"a/../b", Kind::refused, ".."},
        {QString("a") + QChar(0) + "b", Kind::refused, "NUL"},
        {"tab\tname.jpg", Kind::file, real + "/tab\tname.jpg"},
        {"blank.jpg ", Kind::file, real + "/blank.jpg "},
        {"out-link", Kind::refused, "outside"},
        {"up/outside.jpg", Kind::refused, "outside"},
        {"zero", Kind::refused, "outside"},
        {"dir", Kind::refused, "not a regular file"},
        {"fifo", Kind::refused, "not a regular file"},
        {"", Kind::refused, "empty"},
        {"absent.jpg", Kind::missing, ""},
        {"absent/deeper.jpg", Kind::missing, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const ListedFile listed = resolveListed(folder, c.path);
        EXPECT_EQ(listed.kind, c.kind);
        if (c.kind == Kind::file)
            EXPECT_EQ(listed.path, c.answer);
        if (c.kind == Kind::refused)
            EXPECT_TRUE(listed.reason.contains(c.answer)) << listed.reason.toStdString();
    }
}

} // namespace
