/*
 * Checks how name templates become folder paths and file names. A NameContext carries the facts
 * about one photo, and expand replaces the placeholders with them, then cleans the result as a
 * path or as a single name. expandFileName adds fallbacks for an empty result, and fileNameFor
 * also settles the extension. Most tests are tables that start from the sample photo and change
 * the fields they care about. The remaining tests cover locale independence, previews and building
 * a context from a library asset.
 */
#include "app/core/name_template.h"
#include "photolib/asset.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace mv {
namespace {

// Source, camera, card and the video flag keep their defaults, so the fallback cases can rely on
// them being unset. The date's single-digit month, day, minute and second show whether zeros are
// padded.
NameContext photo(const QString &filename, QDateTime date = QDateTime(QDate(2025, 1, 3), QTime(14, 5, 9))) {
    NameContext c;
    c.date = date;
    c.filename = filename;
    c.album = QStringLiteral("Trip");
    c.device = QStringLiteral("Pixel");
    c.width = 4000;
    c.height = 3000;
    c.id = QStringLiteral("abc-1");
    return c;
}

struct Case {
    const char *label;
    QString pattern;
    NameContext context;
    // True keeps "/" as a folder separator. False makes the result one name, where "/" turns into
    // "_".
    bool isPath;
    QString expected;
};

TEST(NameTemplateTest, ExpandsTemplates) {
    NameContext trip = photo(QStringLiteral("IMG_0001.HEIC"));
    // The album holds a separator of its own. As a path it splits into "Trip_ Rome" and "2024",
    // each trimmed; as a name the slash becomes "_" and the spaces around it stay.
    trip.album = QStringLiteral("Trip: Rome / 2024");

    NameContext literal = photo(QStringLiteral("IMG_0001.HEIC"));
    // Values that look like placeholders show that expansion is a single pass: an inserted {name}
    // is not expanded again.
    literal.album = QStringLiteral("{name}");
    literal.device = QStringLiteral("{yyyy}");

    NameContext climbing = photo(QStringLiteral("a.jpg"));
    // In a path the ".." level is cleaned to nothing and dropped, which leaves "x". As a name the
    // slash is replaced first, so ".._x" is an ordinary name that climbs nowhere.
    climbing.album = QStringLiteral("../x");

    // With nothing set, source, camera and card each show the device, "Pixel". A later case clears
    // just the camera and gets the source.
    NameContext noSource = photo(QStringLiteral("a.jpg"));
    NameContext withSource = photo(QStringLiteral("a.jpg"));
    withSource.source = QStringLiteral("Card reader");
    withSource.camera = QStringLiteral("X-T5");
    withSource.card = QStringLiteral("SD1");

    NameContext video = photo(QStringLiteral("clip"));
    // The name has no extension, so this flag alone makes it a video.
    video.isVideo = true;

    const QDateTime evening(QDate(2024, 12, 31), QTime(23, 59, 58));
    const QDateTime earlyYear(QDate(2007, 5, 6), QTime(0, 0, 0));

    // "|" is not allowed in names, so the cases that use it as a divider expect "_". Path levels
    // that clean to nothing disappear, so a path made of dots and slashes expands to an empty
    // string.
    const std::vector<Case> cases = {
        {"default folder", "{yyyy}/{MM}", photo("IMG_0001.HEIC"), true, "2025/01"},
        {"default name", "{name}", photo("IMG_0001.HEIC"), false, "IMG_0001"},
        {"every date part", "{yyyy}-{yy}-{MM}-{MMM}-{MMMM}-{dd} {HH}.{mm}.{ss} {ymd}", photo("a.jpg", evening), false,
         "2024-24-12-Dec-December-31 23.59.58 2024-12-31"},
        {"short year of 2007", "{yy}|{MMM}|{MMMM}", photo("a.jpg", earlyYear), false, "07_May_May"},
        {"no placeholder", "Holiday  ", photo("a.jpg"), false, "Holiday"},
        {"unknown braces stay", "{foo}_{name}_{ NAME}{Name}", photo("a.jpg"), false, "{foo}_a_{ NAME}{Name}"},
        {"nested braces", "{{name}}", photo("a.jpg"), false, "{a}"},
        {"sizes and id", "{width}x{height}_{id}", photo("a.jpg"), false, "4000x3000_abc-1"},
        {"album splits into levels", "{album}/{yyyy}", trip, true, "Trip_ Rome/2024/2025"},
        {"album as one name", "{album}/{yyyy}", trip, false, "Trip_ Rome _ 2024_2025"},
        {"only separators", "/./ . /../{album}", photo("a.jpg"), true, "Trip"},
        {"empty path", "/./ . /..//", photo("a.jpg"), true, ""},
        {"values stay literal", "{album}-{device}", literal, false, "{name}-{yyyy}"},
        {"values stay literal in paths", "{album}/{device}/{name}", literal, true, "{name}/{yyyy}/IMG_0001"},
        {"no .. from an album", "{album}/{name}", climbing, true, "x/a"},
        {"no .. from an album in a name", "{album}", climbing, false, ".._x"},
        {"source falls back to device", "{source}|{cam}|{card}", noSource, false, "Pixel_Pixel_Pixel"},
        {"source, camera and card", "{source}|{cam}|{card}", withSource, false, "Card reader_X-T5_SD1"},
        {"camera falls back to source", "{cam}", [&] {
             NameContext c = withSource;
             c.camera.clear();
             return c;
         }(), false, "Card reader"},
        {"video without extension", "{type}/{kind}", video, true, "Videos/Video"},
        {"raw file", "{type}/{kind}", photo("DSC01.ARW"), true, "RAW/RAW"},
        {"file without extension", "{type}/{kind}", photo("README"), true, "Photos/Other"},
        {"jpeg is JPG", "{type}/{kind}", photo("x.jpeg"), true, "Photos/JPG"},
        {"video by extension", "{type}/{kind}", photo("x.MTS"), true, "Videos/Video"},
        {"no date gives zeros, not a crash", "{yyyy}/{MM}/{MMM}{dd}_{HH}{mm}{ss}_{ymd}", photo("a.jpg", QDateTime()),
         true, "0000/00/00_000000_0000-00-00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NameTemplate::expand(c.pattern, c.context, c.isPath), c.expected) << c.label;
}

TEST(NameTemplateTest, SplitsNameAndExtension) {
    struct Split {
        QString filename, name, ext;
    };
    // The last dot divides name and extension, so "archive.tar.gz" gives "gz". A leading dot
    // divides nothing off the name, yet extension still answers "hidden" for ".hidden".
    const std::vector<Split> splits = {
        {"IMG_0001.HEIC", "IMG_0001", "HEIC"}, {"archive.tar.gz", "archive.tar", "gz"}, {"README", "README", ""},
        {".hidden", ".hidden", "hidden"},      {"notes.", "notes", ""},                {"", "", ""},
    };
    for (const Split &s : splits) {
        const NameContext c = photo(s.filename);
        // expand cleans its result, so the expected name has to pass through the same cleaning.
        EXPECT_EQ(NameTemplate::expand(QStringLiteral("{name}"), c), NameTemplate::sanitizeSegment(s.name))
            << s.filename.toStdString();
        EXPECT_EQ(NameTemplate::baseName(s.filename), s.name) << s.filename.toStdString();
        EXPECT_EQ(NameTemplate::extension(s.filename), s.ext) << s.filename.toStdString();
    }
    EXPECT_EQ(NameTemplate::expand(QStringLiteral("{name}-{ext}"), photo("IMG_1.HeIc")), "IMG_1-HeIc");
}

TEST(NameTemplateTest, KindTokens) {
    struct Kind {
        const char *filename;
        bool isVideo;
        const char *token;
    };
    // Either sign is enough for a video: the flag wins over a .jpg name, and a video extension
    // wins over an unset flag. Case is ignored, and a missing extension gives "Other".
    const std::vector<Kind> kinds = {
        {"a.mov", false, "Video"}, {"a.INSV", false, "Video"}, {"a.m2ts", false, "Video"}, {"a.jpg", true, "Video"},
        {"a.cr3", false, "RAW"},   {"a.GPR", false, "RAW"},    {"a.3fr", false, "RAW"},   {"a.jpeg", false, "JPG"},
        {"a.jpg", false, "JPG"},   {"a.heic", false, "HEIC"},  {"a.Png", false, "PNG"},   {"a.", false, "Other"},
        {"a", false, "Other"},
    };
    for (const Kind &k : kinds)
        EXPECT_EQ(NameTemplate::kindToken(QString::fromUtf8(k.filename), k.isVideo), k.token) << k.filename;
}

TEST(NameTemplateTest, SanitizesSegments) {
    struct Clean {
        QString text, expected;
    };
    // Forbidden characters are replaced one for one, while spaces and dots at the end are removed.
    // A no-break space at the very end is trimmed, but one uncovered by removing a final dot
    // stays. A complete surrogate pair, such as the emoji, is kept.
    std::vector<Clean> cleans = {
        {"a/b<c>d:e\"f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there", "tab_here"},
        {QString(QChar(0)) + "x" + QChar(0x1f), "_x_"},
        // Every control character, C1 and DEL included, and halves of surrogate pairs:
        // what the destination path check refuses, the cleaner replaces.
        {"del\x7fgoes", "del_goes"},
        {QString("next") + QChar(0x85) + "line" + QChar(0x9f), "next_line_"},
        {QString("raw") + QChar(0xdcff) + QChar(0xd83d) + "x", "raw__x"},
        {"name. . ..", "name"},
        {"  padded\u00a0\u2003", "padded"},
        {"ends in nbsp\u00a0.", "ends in nbsp\u00a0"},
        {".", ""},
        {"..", ""},
        {"...", ""},
        {" . ", ""},
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
        {"é 😀", "é 😀"},
        {"", ""},
    };
    for (const Clean &c : cleans)
        EXPECT_EQ(NameTemplate::sanitizeSegment(c.text), c.expected) << c.text.toStdString();
}

TEST(NameTemplateTest, NamesIgnoreTheLocale) {
    // The default locale belongs to the whole process, so it is put back before the result is
    // checked, and later tests run with the old one.
    const QLocale previous;
    // In German the month would read "Mai" and 4000 could gain a group separator. Names must come
    // out the same on each machine.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const NameContext c = photo(QStringLiteral("a.jpg"), QDateTime(QDate(2026, 5, 2), QTime(7, 8, 9)));
    const QString result = NameTemplate::expand(QStringLiteral("{MMM} {MMMM} {dd} {width}"), c);
    QLocale::setDefault(previous);
    EXPECT_EQ(result, "May May 02 4000");

    NameContext wide = c;
    wide.width = 12345678;
    // This locale has digits and separators of its own, and an eight-digit width leaves room for
    // grouping to show.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    const QString arabic = NameTemplate::expand(QStringLiteral("{width}_{yyyy}"), wide);
    QLocale::setDefault(previous);
    EXPECT_EQ(arabic, "12345678_2026");
}

TEST(NameTemplateTest, Previews) {
    EXPECT_EQ(NameTemplate::previewFolder(QStringLiteral("{yyyy}/{MMM}")), "2026/Apr");
    // Previews take no context: they use a built-in sample photo. The file's extension is not
    // added unless the template writes {ext}.
    EXPECT_EQ(NameTemplate::previewFilename(QStringLiteral("{ymd}_{name}")), "2026-04-17_IMG_4821");
    EXPECT_EQ(NameTemplate::previewFilename(QStringLiteral(
                  "{yyyy}{yy}{MM}{MMM}{MMMM}{dd}{HH}{mm}{ss}|{album}|{type}|{device}|{name}.{ext}|{width}x{height}|"
                  "{id}|{ymd}|{kind}|{source}|{cam}|{card}")),
              "20262604AprApril17094132_Recents_Photos_My Phone_IMG_4821.jpg_4032x3024_A1B2C3D4_2026-04-17_JPG_"
              "Canon EOS R5_Canon EOS R5_EOS_DIGITAL");
    EXPECT_EQ(NameTemplate::previewFolder(QStringLiteral("{device}/{type}/{MMMM}")), "My Phone/Photos/April");
}

TEST(NameTemplateTest, FileNameFallbacks) {
    // Expands normally when the template gives a name.
    EXPECT_EQ(NameTemplate::expandFileName(QStringLiteral("{yyyy}_{name}"), photo("IMG_7.jpg")), "2025_IMG_7");
    // An album of dots empties the template: the file's own name is used.
    NameContext dots = photo(QStringLiteral("IMG_7.jpg"));
    dots.album = QStringLiteral("..");
    EXPECT_EQ(NameTemplate::expandFileName(QStringLiteral("{album}"), dots), "IMG_7");
    EXPECT_EQ(NameTemplate::expandFileName(QStringLiteral(""), photo("x:y.png")), "x_y");
    // Neither the template nor the file gives a name.
    EXPECT_EQ(NameTemplate::expandFileName(QStringLiteral("{album}"), [] {
                  // The last dot splits "...jpg" into ".." and "jpg". The name ".." cleans to
                  // nothing and the album is empty, so the fixed word is what remains.
                  NameContext c = photo(QStringLiteral("...jpg"));
                  c.album.clear();
                  return c;
              }()),
              "item");
    EXPECT_EQ(NameTemplate::expandFileName(QStringLiteral(" . "), photo("")), "item");
    // `expand` itself keeps an empty result: an empty folder path is legitimate.
    EXPECT_EQ(NameTemplate::expand(QStringLiteral(" . "), photo("IMG_7.jpg")), "");
}

TEST(NameTemplateTest, TheFilesExtensionIsAddedUnlessTheTemplateWritesOne) {
    struct Case {
        const char *pattern;
        const char *file; // the prepared file's name
        const char *name;
    };
    // What counts is a dot or {ext} written in the template, not a dot that arrives inside a
    // value. "{name}_x" with party.2024.png therefore still gets .png, while "{name}.final" gets
    // nothing added. A template that expands to nothing falls back to the file's own name, and its
    // dots do not count as an extension.
    const std::vector<Case> cases = {
        {"{name}", "IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"{name}", "party.2024.png", "party.2024.png"},
        {"{name}", "party.2024.jpg", "party.2024.jpg"}, // not the same name as the .png
        {"{name}.{ext}", "party.2024.png", "party.2024.png"},
        {"{name}_x", "party.2024.png", "party.2024_x.png"},
        {"{yyyy}-{name}", "IMG_1.JPG", "2025-IMG_1.JPG"},
        {"{name}.final", "IMG_1.JPG", "IMG_1.final"},       // a "." of the template's own
        {"{name}-{ext}", "IMG_1.JPG", "IMG_1-JPG"},         // {ext} written where the user wants it
        {"{album}", "IMG_1.JPG", "Trip.JPG"},
        {"{name}", "IMG_1.jpeg", "IMG_1.jpeg"},
        {"{name}", ".hidden", ".hidden"},                   // a leading dot begins no extension
        {"{name}", "notes.", "notes"},                      // nor does a trailing one
        {"{name}", "README", "README"},
        {"{name}", "IMG_0001.jpg", "IMG_0001.jpg"},         // a HEIC the preparation made a JPEG
        {"...", "IMG_7.JPG", "IMG_7.JPG"},                  // writes nothing: the file's own name
        {"{album}.JPG", "IMG_1.jpg", "Trip.JPG"},
    };
    for (const Case &c : cases) {
        NameContext context = photo(QString::fromUtf8(c.file));
        context.album = QStringLiteral("Trip");
        EXPECT_EQ(NameTemplate::fileNameFor(QString::fromUtf8(c.pattern), context), QString::fromUtf8(c.name))
            << c.pattern << " / " << c.file;
    }
    // A name that already ends in the extension, in another case, keeps it as it is.
    NameContext album = photo(QStringLiteral("IMG_1.jpg"));
    album.album = QStringLiteral("Best.JPG");
    // The comparison ignores case. Otherwise the result would be "Best.JPG.jpg".
    EXPECT_EQ(NameTemplate::fileNameFor(QStringLiteral("{album}"), album), "Best.JPG");
}

TEST(NameTemplateTest, ContextOfAnAsset) {
    photolib::Asset asset;
    // The id names a .HEIC while the file handed over below is a .MOV, so the checks can tell
    // which of the two the context takes its name from.
    asset.id = QStringLiteral("Trips/IMG_0001.HEIC");
    asset.type = photolib::AssetType::video;
    asset.width = 1920;
    asset.height = 1080;
    asset.orientation = 6; // turned a quarter: shown as 1080 x 1920
    const QDateTime taken(QDate(2025, 1, 3), QTime(23, 30, 15, 250));
    // The date holds milliseconds, so the extra 999 us must be cut off. Rounding would give 251 ms
    // and miss the expected date.
    asset.createdUs = taken.toMSecsSinceEpoch() * 1000 + 999;

    const NameContext c = NameContext::fromAsset(asset, QStringLiteral("Trips"), QStringLiteral("Studio PC"),
                                                 QStringLiteral("IMG_0001.MOV"));
    EXPECT_EQ(c.date, taken);
    // Dates in names follow local time. In UTC, a photo taken at 23:30 could land in another day's
    // folder.
    EXPECT_EQ(c.date.timeSpec(), Qt::LocalTime);
    EXPECT_TRUE(c.isVideo);
    // Width and height change places, so {width}x{height} describes the picture as it is seen.
    EXPECT_EQ(c.width, 1080);
    EXPECT_EQ(c.height, 1920);
    EXPECT_EQ(c.id, asset.id);
    EXPECT_EQ(c.album, "Trips");
    EXPECT_EQ(c.device, "Studio PC");
    EXPECT_EQ(c.filename, "IMG_0001.MOV");
    // With no separate source given, the device name fills it in. The camera stays empty here, and
    // {cam} finds its fallback during expansion, as the last check shows.
    EXPECT_EQ(c.source, "Studio PC");
    EXPECT_TRUE(c.camera.isEmpty());
    EXPECT_TRUE(c.card.isEmpty());
    EXPECT_EQ(NameTemplate::expand(QStringLiteral("{type}/{ymd} {HH}{mm}{ss} {cam} {width}x{height}"), c, true),
              "Videos/2025-01-03 233015 Studio PC 1080x1920");
}

} // namespace
} // namespace mv
