// What loading App brings in before its window shows: none of the libraries that only
// decoding, devices or transfers need. They come with the media module, the device
// module or at a transfer's first call (the program's start-up waits on all it links).
#include "mv_test/tool_run.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// The libraries `ldd` says the file at `path` loads, by file name.
QStringList loadedWith(const QString &path) {
    const mv::test::ToolRun ldd = mv::test::runTool(QStringLiteral("ldd"), {path}, {}, {}, 60000);
    EXPECT_TRUE(ldd.ok()) << qPrintable(ldd.why(QStringLiteral("ldd")));
    QStringList names;
    for (const QByteArray &line : ldd.out.split('\n')) {
        const QByteArray name = line.trimmed().split(' ').value(0);
        if (!name.isEmpty())
            names << QString::fromLocal8Bit(name.mid(name.lastIndexOf('/') + 1));
    }
    EXPECT_FALSE(names.isEmpty()) << "ldd listed nothing for " << qPrintable(path);
    EXPECT_FALSE(ldd.out.contains("not found")) << ldd.out.constData();
    return names;
}

QStringList matching(const QStringList &names, const QStringList &prefixes) {
    QStringList found;
    for (const QString &name : names) {
        for (const QString &prefix : prefixes) {
            if (name.startsWith(prefix))
                found << name;
        }
    }
    return found;
}

const QStringList kLoadedLater = {
    // decoders (the media module)
    QStringLiteral("libvips.so"), QStringLiteral("libexiv2.so"), QStringLiteral("libheif.so"),
    QStringLiteral("libavformat.so"), QStringLiteral("libavcodec.so"), QStringLiteral("libswscale.so"),
    // devices and analysis (the device module)
    QStringLiteral("libgphoto2.so"), QStringLiteral("libimobiledevice"), QStringLiteral("libopencv_"),
    // transfers (opened at their first call)
    QStringLiteral("libcurl.so"),
};

TEST(AppLibraries, AppAndTheProgramLinkNoneOfWhatComesLater) {
    for (const char *file : {MV_APP_LIBRARY, MV_PROGRAM}) {
        const QStringList names = loadedWith(QString::fromLocal8Bit(file));
        EXPECT_EQ(matching(names, kLoadedLater), QStringList()) << file;
    }
}

TEST(AppLibraries, TheMediaModuleBringsTheDecoders) {
    // The same reading of ldd finds them where they are meant to be.
    const QStringList names = loadedWith(QString::fromLocal8Bit(MV_MEDIA_MODULE));
    for (const char *lib : {"libvips.so", "libexiv2.so", "libheif.so", "libavformat.so"})
        EXPECT_FALSE(matching(names, {QLatin1String(lib)}).isEmpty()) << lib;
    // And libcurl with them (the README says when it comes in).
    EXPECT_FALSE(matching(names, {QStringLiteral("libcurl.so")}).isEmpty());
}

// App's stand-ins for libcurl's functions serve App's own calls. Exported by one of the
// program's libraries, libcurl's calls to itself would come through them too.
TEST(AppLibraries, NoneOfTheProgramsLibrariesExportsLibcurlsFunctions) {
    const QDir folder = QFileInfo(QString::fromLocal8Bit(MV_APP_LIBRARY)).absoluteDir();
    const QStringList libraries = folder.entryList({QStringLiteral("*.so")}, QDir::Files);
    ASSERT_TRUE(libraries.contains(QStringLiteral("libmurnavelle-app.so")));
    for (const QString &library : libraries) {
        const mv::test::ToolRun nm = mv::test::runTool(
            QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), folder.filePath(library)}, {},
            {}, 60000);
        ASSERT_TRUE(nm.ok()) << qPrintable(nm.why(QStringLiteral("nm")));
        QStringList exported;
        for (const QByteArray &line : nm.out.split('\n')) {
            const QByteArray name = line.trimmed().split(' ').value(2);
            if (name.startsWith("curl_"))
                exported << QString::fromLatin1(name);
        }
        EXPECT_EQ(exported, QStringList()) << qPrintable(library);
    }
}

} // namespace
