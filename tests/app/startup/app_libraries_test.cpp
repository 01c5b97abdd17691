// What loading App brings in before its window shows: none of the libraries that only
// decoding, devices or transfers need. They come with the media module, the device
// module or at a transfer's first call (the program's start-up waits on all it links).
#include "mv_test/tool_run.h"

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
}

} // namespace
