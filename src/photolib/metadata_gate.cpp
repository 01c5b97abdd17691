// readFileMeta as the program calls it: through the media module, where the reader
// and the libraries it needs are (photolib/metadata.cpp).
#include "photolib/metadata.h"
#include "photolib/metadata_ops.h"

#include "mediakit/media_module.h"

namespace mv::photolib {

namespace {

const detail::MetadataOps *metadataOps() {
    static const detail::MetadataOps *const ops = []() -> const detail::MetadataOps * {
        auto entry = reinterpret_cast<MvMetadataOpsEntry>(mediakit::mediaModuleSymbol(MV_METADATA_OPS_ENTRY));
        const detail::MetadataOps *found = entry ? entry() : nullptr;
        return found && found->version == detail::kMetadataOpsVersion ? found : nullptr;
    }();
    return ops;
}

} // namespace

FileMeta readFileMeta(const QByteArray &path, FileClass cls) {
    const detail::MetadataOps *ops = metadataOps();
    return ops ? ops->readFileMeta(path, cls) : FileMeta{};
}

} // namespace mv::photolib
