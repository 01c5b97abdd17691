#pragma once

// The metadata reader's entry in the media module (mediakit/media_module.h): the
// reader needs exiv2, libheif, libvips and FFmpeg, so it is built there.

#include "photolib/metadata.h"

namespace mv::photolib::detail {

inline constexpr int kMetadataOpsVersion = 1;

struct MetadataOps {
    int version;
    FileMeta (*readFileMeta)(const QByteArray &path, FileClass cls);
};

} // namespace mv::photolib::detail

extern "C" {
using MvMetadataOpsEntry = const mv::photolib::detail::MetadataOps *(*)();
}
#define MV_METADATA_OPS_ENTRY "murnavelle_metadata_ops"
