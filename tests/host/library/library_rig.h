#pragma once

// A photo library on disk, App's index of it, and the host's analysis channel over
// it, joined by the real dispatcher.

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/library/library_bridge.h"
#include "host/system_bridge.h"
#include "photolib/folder_photo_library.h"

#include "mv_test/async.h"

#include <QTemporaryDir>

#include <memory>

namespace mv::test {

struct LibraryRig {
    QTemporaryDir dir;
    QString root;
    QString cache;
    Engine engine;
    std::shared_ptr<photolib::FolderPhotoLibrary> library;
    std::shared_ptr<host::MacSystemBridge> host;
    std::unique_ptr<MethodChannel> channel;

    LibraryRig() {
        root = dir.filePath(QStringLiteral("Pictures"));
        cache = dir.filePath(QStringLiteral("cache"));
    }

    photolib::FolderPhotoLibrary::Options options(bool lookupOnly) const {
        photolib::FolderPhotoLibrary::Options o;
        o.root = root;
        o.cacheDir = cache;
        o.watch = false;
        o.lookupOnly = lookupOnly;
        return o;
    }

    // What App does: one pass over the tree into the index.
    void indexAsApp() {
        photolib::FolderPhotoLibrary app(options(false));
        runSync(app.reindex());
    }

    // The host side, as the program registers it, over a look-up-only library.
    void start() { start(host::LibraryBridge::Options{}); }
    void start(host::LibraryBridge::Options bridgeOptions) {
        library = std::make_shared<photolib::FolderPhotoLibrary>(options(true));
        host::SystemBridges b;
        b.library = host::LibraryBridge::handlerOf(std::make_shared<host::LibraryBridge>(library, bridgeOptions));
        host = host::MacSystemBridge::registerBridge(engine.hostMessenger(), std::move(b));
        channel = std::make_unique<MethodChannel>(QStringLiteral("murnavelle/library"), engine.appMessenger());
    }

    MethodReply call(const QString &method, const Value &args = {}) {
        return runSync(channel->invokeMethod(method, args));
    }
};

} // namespace mv::test
