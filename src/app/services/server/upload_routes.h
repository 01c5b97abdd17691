#pragma once

#include "app/services/server/inbox.h"
#include "app/services/server/router.h"
#include "app/services/server/upload_store.h"

#include <functional>
#include <memory>

namespace mv::server {

// What the upload routes work with during one start of the server.
struct UploadPlace {
    std::shared_ptr<Inbox> inbox;
    InboxRoot root;
    QString inboxFolder;
    QString partialsFolder;
    std::shared_ptr<FileOps> ops;
    std::shared_ptr<UploadLocks> locks;
};

// POST /api/upload (plain and resumable) and GET /api/upload/status.
void addUploadRoutes(http::Router &router, std::shared_ptr<const UploadPlace> place);

// Removes the partial files of plain uploads that no live upload holds.
void removeAbandonedPlainUploads(const QString &partialsFolder);

} // namespace mv::server
