#pragma once

// The decoders (libvips, exiv2, libheif, FFmpeg and what they bring, over a hundred
// libraries) live in a module of their own, libmurnavelle-media.so, opened when a
// picture is first decoded rather than when the program starts. The functions of
// imaging.h, video_frames.h, image_thumbnailer.h and file_thumbnail.h call through it.
// Where it cannot be opened they answer as for a file they cannot read, and the
// reason is logged once.

#include <QString>

namespace mv::mediakit {

struct MediaModuleState {
    bool loaded = false;
    QString path;  // the file opened, or the last one tried
    QString error; // why it is not loaded
};

// Opens the module if no call has yet (at most once per process) and says how it went.
// Blocks while another thread is opening it.
const MediaModuleState &mediaModule();

// Opens the module on a worker of Qt's global pool, so that the first picture does
// not wait for it; the application waits for that pool before it ends.
void loadMediaModuleSoon();

// The address of a symbol the module exports; none where it is not loaded.
void *mediaModuleSymbol(const char *name);

} // namespace mv::mediakit
