// libmv_blake3.so as App sees it: exactly six exported C functions that hash like b3sum.

#include "b3sum_oracle.h"

#include "blake3/mv_blake3.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

using mv::test::toHex;

namespace {

// The build folder comes from the environment at run time, the folder below it from a macro fixed
// at compile time.
QString libraryPath() { return QDir(qEnvironmentVariable("MV_BUILD_DIR")).filePath(QStringLiteral(MV_PRIVATE_LIBDIR "/libmv_blake3.so")); }

TEST(Blake3Library, ExportsExactlyTheSixFunctions) {
    ASSERT_TRUE(QFile::exists(libraryPath())) << libraryPath().toStdString();
    QProcess nm;
    // -D reads the dynamic symbol table, which is what dlsym can find, and --defined-only drops
    // the symbols the library imports from others.
    nm.start("nm", {"-D", "--defined-only", libraryPath()});
    ASSERT_TRUE(nm.waitForFinished(30000));
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    std::set<std::string> names;
    // An nm line is address, type and name, so the part after the last space is the name:
    // "0000000000001120 T mv_blake3_init" gives "mv_blake3_init".
    for (const QString &line : QString::fromLatin1(nm.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        names.insert(line.section(' ', -1).toStdString());
    // Comparing sets fails both for a missing function and for an extra symbol that leaks out. A
    // new export therefore has to be added here too.
    const std::set<std::string> expected = {"mv_blake3_hasher_size", "mv_blake3_init",      "mv_blake3_update",
                                            "mv_blake3_finalize",    "mv_blake3_hash_file", "mv_blake3_version"};
    EXPECT_EQ(names, expected);
}

TEST(Blake3Library, CInterfaceHashesLikeB3sum) {
    // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not in
    // a later call. RTLD_LOCAL keeps the library's symbols out of the global scope, leaving dlsym
    // on this handle as the way to them.
    void *handle = ::dlopen(QFile::encodeName(libraryPath()).constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto hasherSize = reinterpret_cast<mv_blake3_hasher_size_fn>(::dlsym(handle, "mv_blake3_hasher_size"));
    auto init = reinterpret_cast<mv_blake3_init_fn>(::dlsym(handle, "mv_blake3_init"));
    auto update = reinterpret_cast<mv_blake3_update_fn>(::dlsym(handle, "mv_blake3_update"));
    auto finalize = reinterpret_cast<mv_blake3_finalize_fn>(::dlsym(handle, "mv_blake3_finalize"));
    auto hashFile = reinterpret_cast<mv_blake3_hash_file_fn>(::dlsym(handle, "mv_blake3_hash_file"));
    auto version = reinterpret_cast<mv_blake3_version_fn>(::dlsym(handle, "mv_blake3_version"));
    ASSERT_TRUE(hasherSize && init && update && finalize && hashFile && version);
    EXPECT_GT(std::string(version()).size(), 0u);

    QTemporaryDir dir;
    const qint64 length = 3 * 1024 * 1024 + 17;
    const QString path = dir.filePath("input");
    mv::test::writePatternFile(path, length);
    const QStringList expected = mv::test::b3sum({}, {path});
    ASSERT_EQ(expected.size(), 1);

    const QByteArray data = mv::test::patternBytes(length);
    // The caller owns the state and learns its size at run time, so the struct's layout stays
    // private to the library. The order is init, updates, finalize, then free.
    void *state = std::malloc(hasherSize());
    init(state);
    // The split at 1000 falls inside the first 1024-byte chunk, so the second update has to fill
    // the missing 24 bytes before it starts a new chunk.
    update(state, reinterpret_cast<const uint8_t *>(data.constData()), 1000);
    update(state, reinterpret_cast<const uint8_t *>(data.constData()) + 1000, std::size_t(length) - 1000);
    std::uint8_t out[32];
    finalize(state, out);
    std::free(state);
    EXPECT_EQ(QString::fromStdString(toHex(out, 32)), expected[0]);

    // The option picks how the work is done, never what comes out: values with no
    // meaning of their own hash like 0.
    for (const std::int32_t option : {1, 0, 2, -1, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(option);
        std::int64_t size = -1;
        // Cleared in each round; otherwise a call that returned 0 without writing would pass on
        // the digest left by the round before.
        std::fill(std::begin(out), std::end(out), std::uint8_t(0));
        ASSERT_EQ(hashFile(QFile::encodeName(path).constData(), out, &size, option), 0);
        EXPECT_EQ(QString::fromStdString(toHex(out, 32)), expected[0]);
        EXPECT_EQ(size, length);
    }
    // Never unloaded in App either: the hashing pool's threads live in it.
}

} // namespace
