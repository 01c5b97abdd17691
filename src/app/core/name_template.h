#pragma once

#include <QDateTime>
#include <QString>

namespace mv {

namespace photolib {
struct Asset;
}

// The values one file offers to name templates.
struct NameContext {
    QDateTime date;        // local time of capture or creation
    bool isVideo = false;
    int width = 0;         // 0 when the source gives none
    int height = 0;
    QString id;            // the item's identifier in its source; may be empty
    QString album;
    QString device;
    QString filename;      // with its extension
    QString source;        // may be empty
    QString camera;        // may be empty
    QString card;          // may be empty

    // The context of a photo-library asset: its creation time in local time, its
    // kind, its displayed size and its id; the source is the device, and camera and
    // card are empty.
    static NameContext fromAsset(const photolib::Asset &asset, const QString &album, const QString &device,
                                 const QString &filename);
};

// Expands folder and file-name templates such as "{yyyy}/{MM}" and "{name}" and
// cleans the result so that it is safe as a file or folder name on every destination.
// Stateless; nothing here touches the disk.
class NameTemplate {
public:
    // `pattern` with every placeholder replaced, in one left-to-right pass: the values
    // stay literal, so an album named "{name}" gives "{name}". As a path (`isPath`),
    // each "/"-separated piece is cleaned and empty pieces dropped; the result has no
    // leading, trailing or doubled "/" and may be empty. Otherwise the whole text is one
    // cleaned segment, so a "/" in a value becomes "_".
    static QString expand(const QString &pattern, const NameContext &context, bool isPath = false);

    // `expand` as a file name, never empty: falls back to the cleaned name part of the
    // context's file name, then to "item".
    static QString expandFileName(const QString &pattern, const NameContext &context);

    // The name a file is written under: `expandFileName`, with the extension of the
    // context's file name added unless the template writes one itself ("{ext}" or a
    // "." of its own) or the name already ends with it (in any case). So "{name}" of
    // party.2024.png gives party.2024.png, and "{name}_x" gives party.2024_x.png.
    static QString fileNameFor(const QString &pattern, const NameContext &context);
    static bool writesExtension(const QString &pattern);

    // One safe name segment: / < > : " \ | ? *, control characters (U+0000..U+001F,
    // DEL, U+0080..U+009F) and halves of surrogate pairs become "_", white space is
    // trimmed at both ends, then the trailing run of "." and " " is removed. May be
    // empty; "." and ".." always are.
    static QString sanitizeSegment(const QString &text);

    // "Video", "RAW", "JPG", the upper-case extension, or "Other".
    static QString kindToken(const QString &filename, bool isVideo);

    // The template expanded with the fixed sample (a photo of 17 April 2026, 09:41:32).
    static QString previewFilename(const QString &pattern);
    static QString previewFolder(const QString &pattern);

    // The parts of a file name used by "{name}" and "{ext}", split at the last ".".
    static QString baseName(const QString &filename);
    static QString extension(const QString &filename);

    static NameContext sampleContext();
};

} // namespace mv
