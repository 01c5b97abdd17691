// The check a module passes before the program opens it: a real shared object, and
// the same file damaged as a broken install or upgrade leaves it.
#include "engine/private_libraries.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <functional>

namespace {

using mv::sharedObjectProblem;

// Where the last segment the loader maps from `bytes` ends.
qint64 loadedEnd(const QByteArray &bytes) {
    Elf64_Ehdr header{};
    // Copying the bytes into a local struct avoids a misaligned read through a cast pointer. The
    // copy takes 64 bytes unconditionally, so `bytes` must be at least that long.
    std::memcpy(&header, bytes.constData(), sizeof header);
    qint64 end = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        std::memcpy(&segment, bytes.constData() + header.e_phoff + i * sizeof segment, sizeof segment);
        // The end is the file offset plus p_filesz rather than p_memsz, since zero-filled memory
        // such as .bss has no bytes in the file. A segment at 0x2000 with 0x500 file bytes ends at
        // 0x2500.
        if (segment.p_type == PT_LOAD)
            end = std::max<qint64>(end, qint64(segment.p_offset + segment.p_filesz));
    }
    return end;
}

TEST(ModuleCheck, FindsWhatWouldKillTheLoader) {
    // The engine library itself, from the private folder it was loaded from.
    QFile source(mv::privateLibraryFile(QStringLiteral("libmurnavelle-engine.so")));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << qPrintable(source.fileName());
    const QByteArray whole = source.readAll();
    // Fatal, because loadedEnd copies a whole ELF header out of these bytes.
    ASSERT_GT(whole.size(), qint64(sizeof(Elf64_Ehdr)));
    const qint64 mapped = loadedEnd(whole);
    ASSERT_GT(mapped, 0);

    struct Case {
        const char *name;
        std::function<QByteArray(QByteArray)> damage;
        const char *problem; // in the answer; none: no problem
    };
    // The cuts at `mapped` and at `mapped - 1` pin the boundary from both sides: the first must
    // pass, the second must fail. Each damage takes its array by value, so `whole` stays intact
    // for the following rows.
    const Case cases[] = {
        {"as built", [](QByteArray b) { return b; }, nullptr},
        {"without the debug information after the segments", [&](QByteArray b) { return b.left(mapped); }, nullptr},
        {"cut halfway into its segments", [&](QByteArray b) { return b.left(mapped / 2); }, "cut short"},
        {"cut a byte short of its segments' end", [&](QByteArray b) { return b.left(mapped - 1); }, "cut short"},
        {"cut inside its program headers", [](QByteArray b) { return b.left(sizeof(Elf64_Ehdr) + 8); },
         "program headers"},
        {"cut inside its ELF header", [](QByteArray b) { return b.left(20); }, "not a shared library"},
        {"empty", [](QByteArray) { return QByteArray(); }, "not a shared library"},
        {"a text file", [](QByteArray) { return QByteArray("INPUT(libc.so.6)\n"); }, "not a shared library"},
        {"for a 32-bit machine",
         [](QByteArray b) {
             // The class is a single byte at the start of the file, so one assignment changes it
             // while the rest keeps its 64-bit layout.
             b[EI_CLASS] = ELFCLASS32;
             return b;
         },
         "another kind of machine"},
        {"a program rather than a library",
         [](QByteArray b) {
             Elf64_Half type = ET_EXEC;
             // Calling data() detaches the implicitly shared array first, so the two bytes of
             // e_type change in this copy alone.
             std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_type), &type, sizeof type);
             return b;
         },
         "not a shared library"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case &c : cases) {
        const QString path = dir.filePath(QStringLiteral("module.so"));
        QFile out(path);
        // Every row reuses one path. Without truncation a short row would keep the tail of a
        // longer one before it.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray bytes = c.damage(whole);
        ASSERT_EQ(out.write(bytes), bytes.size());
        // Closing flushes QFile's buffer, so the check reads the complete bytes from disk.
        out.close();
        const QString problem = sharedObjectProblem(path);
        // An empty answer means no problem was found; otherwise a fragment is matched, leaving the
        // wording around it free.
        if (!c.problem)
            EXPECT_EQ(problem, QString()) << c.name;
        else
            EXPECT_TRUE(problem.contains(QLatin1String(c.problem))) << c.name << ": " << qPrintable(problem);
    }
    EXPECT_TRUE(sharedObjectProblem(dir.filePath(QStringLiteral("none.so"))).contains(QLatin1String("missing")));
}

TEST(ModuleCheck, ARefusedFileIsNeverOpened) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("libcut.so"));
    QFile source(mv::privateLibraryFile(QStringLiteral("libmurnavelle-engine.so")));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    const QByteArray whole = source.readAll();
    // Half of the mapped range keeps the start of the library but loses segment data, the same
    // damage as the halfway row above.
    out.write(whole.left(loadedEnd(whole) / 2));
    out.close();
    QString why;
    // A refusal gives a null handle and puts the check's answer in `why`.
    EXPECT_EQ(mv::openModule(path, &why), nullptr);
    EXPECT_TRUE(why.contains(QLatin1String("cut short"))) << qPrintable(why);
    // A library that is whole opens, every symbol bound.
    why.clear();
    // This is the control: the same call on the undamaged source must give a handle, so the null
    // above comes from the cut.
    void *handle = mv::openModule(source.fileName(), &why);
    EXPECT_NE(handle, nullptr) << qPrintable(why);
}

} // namespace
