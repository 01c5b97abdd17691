#pragma once

#include "app/services/server/digest_cache.h"
#include "app/services/server/inbox.h"
#include "app/services/server/router.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

namespace mv::server {

// What the page at GET / is made from.
struct InboxPage {
    QString name;
    QString platform;
    // Newest first, each {"path", "size", "modified" (day/month hour:minute), "isImage"}.
    QVariantList entries;
    qint64 totalSize = 0;
};
// Makes the page's HTML.
using PageBuilder = std::function<QByteArray(const InboxPage &page)>;

// What the read-only routes answer from during one start. The inbox folder is
// looked up (and made again) at every request that reads the disk.
struct InboxView {
    std::shared_ptr<Inbox> inbox;
    QString name;
    QString platform;
    bool libraryShared = false;
    PageBuilder page; // GET / exists only with one
    std::shared_ptr<DigestCache> digests; // of the files /api/hash has read
};

// GET / (with a page builder), /api/hello, /api/count, /api/exists and /api/hash.
void addInboxRoutes(http::Router &router, std::shared_ptr<const InboxView> view);
// GET /files/<path>: after the upload routes in the table.
void addFileRoute(http::Router &router, std::shared_ptr<const InboxView> view);

} // namespace mv::server
