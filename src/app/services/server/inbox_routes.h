#pragma once

#include "app/services/server/digest_cache.h"
#include "app/services/server/inbox.h"
#include "app/services/server/router.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

// The inbox page as last made, plain and gzipped. It is made again only once the
// inbox has changed (its generation moved on), by the first request that finds it out
// of date, so a crowd reloading the page costs one page per change of the inbox.
// Requests that come while it is made get the page before it, or wait for it when
// there is none yet; the request that made it gets it.
class PageCache {
public:
    struct Page {
        quint64 generation = 0;
        QByteArray html;
        QByteArray gzipped;
    };

    PageCache(PageBuilder builder, QString name, QString platform);

    // The page of the inbox as it is now, or as it was a moment ago while another
    // request makes the new one. Blocks while the first is made; throws what the
    // builder throws.
    std::shared_ptr<const Page> current(const Inbox &inbox);

private:
    std::shared_ptr<const Page> make(const Inbox &inbox) const;

    const PageBuilder m_builder;
    const QString m_name;
    const QString m_platform;
    std::mutex m_mutex;
    std::condition_variable m_made;
    std::shared_ptr<const Page> m_page;
    bool m_making = false;
};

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

// GET / (with a page builder, from a PageCache of its own), /api/hello, /api/count, /api/exists and /api/hash.
void addInboxRoutes(http::Router &router, std::shared_ptr<const InboxView> view);
// GET /files/<path>: after the upload routes in the table.
void addFileRoute(http::Router &router, std::shared_ptr<const InboxView> view);

} // namespace mv::server
