#pragma once

#include <QStringView>

namespace mv::mediakit {

// Sets up the libraries once per process (XMP toolkit, libvips, ffmpeg logging).
void initMediaLibraries();

// Hands memory that image work freed back to the system when no image work is left
// running; one lives for the length of each rendering or thumbnail.
class TrimAfter {
public:
    TrimAfter();
    ~TrimAfter();
    TrimAfter(const TrimAfter &) = delete;
    TrimAfter &operator=(const TrimAfter &) = delete;
};

// Hands memory that work freed back to the system at once, from every thread's heap.
void returnFreedMemory();

// Whether a lower-case file-name extension is that of a camera RAW format.
bool isRawExtension(QStringView lowerExt);

// The lower-case extension of a file name or path: the text after the last "." of
// its last component; a leading "." does not start one.
QString lowerExtension(QStringView name);

} // namespace mv::mediakit
