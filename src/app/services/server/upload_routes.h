#pragma once

#include "app/services/server/inbox.h"
#include "app/services/server/router.h"
#include "app/services/server/upload_store.h"

#include <functional>
#include <memory>

namespace mv::server {

// What the upload routes work with during one start of the server. The inbox and
// the folder of partial uploads are looked up (and made again) at every request.
struct UploadPlace {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<FileOps> ops;
    std::shared_ptr<UploadLocks> locks;
};

// Why the inbox could not serve a file at `relative` back, or none when it can: a
// part longer than the file system's names, or a whole path longer than the system
// takes (with room for a numbered name).
std::optional<QString> pathBeyondLimits(const InboxRoot &root, const QString &relative);

// POST /api/upload (plain and resumable) and GET /api/upload/status.
void addUploadRoutes(http::Router &router, std::shared_ptr<const UploadPlace> place);

// Removes the partial files of plain uploads that no live upload holds.
void removeAbandonedPlainUploads(const QString &partialsFolder);

} // namespace mv::server
