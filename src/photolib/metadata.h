#pragma once

#include "photolib/media_files.h"

#include <QString>

#include <cstdint>

namespace mv::photolib {

// What the library reads from one file. Fields that could not be read stay at their
// defaults; a corrupt file still gives what did read.
struct FileMeta {
    int width = 0;
    int height = 0;
    int orientation = 1;
    int rating = -1;               // -1: none
    bool hasCamera = false;        // a camera make or model is recorded
    std::int64_t durationUs = 0;
    std::int64_t createdUs = 0;    // 0: unknown
    bool hasLocation = false;
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const FileMeta &, const FileMeta &) = default;
};

// Never throws. `path` is the file system's own name of the file.
FileMeta readFileMeta(const QByteArray &path, FileClass cls);

// EXIF date text "YYYY:MM:DD HH:MM:SS" with an optional "+HH:MM" offset; without an
// offset the time is local. 0 when it does not parse.
std::int64_t parseExifDateUs(const QString &date, const QString &offset, const QString &subSeconds = {});

} // namespace mv::photolib
