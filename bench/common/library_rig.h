#pragma once

// The photo-library analysis channel over a folder, as the program has it: App's
// index of the folder, and the host's look-up-only library and handler behind
// "murnavelle/library".

#include "bench_util.h"

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/library/library_bridge.h"
#include "host/system_bridge.h"
#include "photolib/folder_photo_library.h"

#include <memory>

namespace mv::bench {

struct LibraryChannelRig {
    Engine engine;
    std::shared_ptr<host::MacSystemBridge> host;
    std::unique_ptr<MethodChannel> channel;

    LibraryChannelRig(const QString &root, const QString &cache) {
        photolib::FolderPhotoLibrary::Options options;
        options.root = root;
        options.cacheDir = cache;
        options.watch = false;
        {
            photolib::FolderPhotoLibrary app(options);
            runSync(app.reindex());
        }
        options.lookupOnly = true;
        host::SystemBridges b;
        b.library = host::LibraryBridge::handlerOf(
            std::make_shared<host::LibraryBridge>(std::make_shared<photolib::FolderPhotoLibrary>(options)));
        host = host::MacSystemBridge::registerBridge(engine.hostMessenger(), std::move(b));
        channel = std::make_unique<MethodChannel>(QStringLiteral("murnavelle/library"), engine.appMessenger());
    }

    MethodReply call(const QString &method, const Value &args) { return runSync(channel->invokeMethod(method, args)); }
};

} // namespace mv::bench
