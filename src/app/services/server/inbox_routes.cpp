#include "app/services/server/inbox_routes.h"

#include <QVariantMap>

namespace mv::server {
namespace {

http::Response badRequest() { return http::Response::text(400, QStringLiteral("Bad Request")); }

// The "path" query value sanitised, or none when the request must be refused.
std::optional<QString> queryPath(const http::Request &request) {
    const std::optional<QString> path = request.queryValue(u"path");
    if (!path || path->isEmpty() || holdsRefusedCharacter(*path))
        return std::nullopt;
    return safeInboxPath(*path);
}

http::Response page(PageCache &pages, const InboxView &view) {
    const std::shared_ptr<const PageCache::Page> page = pages.current(*view.inbox);
    http::Response answer = http::Response::html(200, page->html);
    answer.gzipped = page->gzipped;
    return answer;
}

http::Response hello(const InboxView &view) {
    return http::Response::json(200, Json{{"name", view.name.toStdString()},
                                          {"platform", view.platform.toStdString()},
                                          {"app", "Murnavelle"},
                                          {"version", 1},
                                          {"library", view.libraryShared}});
}

http::Response exists(const InboxView &view, const http::Request &request) {
    const std::optional<QString> path = queryPath(request);
    if (!path)
        return badRequest();
    return view.inbox->root().holdsName(folderOf(*path), lastPartOf(*path)) ? http::Response::text(200, QStringLiteral("1"))
                                                                 : http::Response::text(404, QStringLiteral("0"));
}

http::Response hash(const InboxView &view, const http::Request &request) {
    const std::optional<QString> path = queryPath(request);
    if (!path)
        return badRequest();
    std::optional<InboxRoot::OpenFile> file = view.inbox->root().openFile(*path);
    if (!file)
        return http::Response::json(404, Json{{"error", "not found"}});
    if (request.queryValue(u"size") == QStringLiteral("1"))
        return http::Response::json(200, Json{{"size", file->size}});
    const DigestCache::Answer answer = view.digests->digestOf(file->fd.get(), request.peer);
    if (answer.busy) {
        http::Response busy = http::Response::json(503, Json{{"error", "busy"}});
        busy.headers.append({QByteArray("Retry-After"), QByteArray("2")});
        return busy;
    }
    return http::Response::json(200,
                                Json{{"size", answer.hash->size}, {"blake3", answer.hash->digest.hex().toStdString()}});
}

// A Content-Disposition that saves the file under `name`: a plain ASCII filename for
// old clients, and the name itself, percent-encoded UTF-8, in filename*.
QByteArray attachmentFor(const QString &name) {
    QByteArray plain;
    QByteArray encoded;
    for (const char c : name.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        plain += (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '%') ? '_' : c;
        const bool attrChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              QByteArrayView("!#$&+-.^_`|~").contains(c);
        if (attrChar)
            encoded += c;
        else
            encoded += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

http::Response fileAt(const InboxView &view, const http::Request &request) {
    if (holdsRefusedCharacter(request.rest))
        return badRequest();
    const QString path = safeInboxPath(request.rest);
    std::optional<InboxRoot::OpenFile> file = view.inbox->root().openFile(path);
    if (!file)
        return http::Response::text(404, QStringLiteral("Not found"));
    http::Response answer;
    answer.contentType = mimeTypeForName(path).toUtf8();
    const qint64 size = file->size;
    answer.file = std::make_shared<http::FileSource>(file->fd.release(), size);
    // What others sent is never a page of this server: a browser that opens it saves
    // it, guesses no other type than the one named, and runs none of its scripts even
    // when told to show it. An <img> of the inbox page still shows a picture.
    answer.headers.append({QByteArray("Content-Disposition"), attachmentFor(lastPartOf(path))});
    answer.headers.append({QByteArray("X-Content-Type-Options"), QByteArray("nosniff")});
    answer.headers.append({QByteArray("Content-Security-Policy"), QByteArray("sandbox")});
    return answer;
}

} // namespace

PageCache::PageCache(PageBuilder builder, QString name, QString platform)
    : m_builder(std::move(builder)), m_name(std::move(name)), m_platform(std::move(platform)) {}

std::shared_ptr<const PageCache::Page> PageCache::current(const Inbox &inbox) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_page && m_page->generation == inbox.generation())
            return m_page;
        if (!m_making)
            break;
        // While the new page is made, the one of a moment ago: a crowd reloading while
        // files arrive keeps one worker busy, not all of them, and uploads go on.
        if (m_page)
            return m_page;
        m_made.wait(lock);
    }
    m_making = true;
    lock.unlock();
    std::shared_ptr<const Page> page;
    try {
        page = make(inbox);
    } catch (...) {
        lock.lock();
        m_making = false;
        m_made.notify_all();
        throw;
    }
    lock.lock();
    m_page = page;
    m_making = false;
    m_made.notify_all();
    // Of the inbox as it was when this request began making it, even when it has
    // changed since: the page that reloads after a change gets a newer one.
    return page;
}

std::shared_ptr<const PageCache::Page> PageCache::make(const Inbox &inbox) const {
    const Inbox::Snapshot files = inbox.snapshot();
    InboxPage content{m_name, m_platform, {}, 0};
    content.entries.reserve(files.newestFirst.size());
    for (const ReceivedFile &file : files.newestFirst) {
        content.entries << QVariantMap{{QStringLiteral("path"), file.path},
                                       {QStringLiteral("size"), file.size},
                                       {QStringLiteral("modified"), shortTime(file.time)},
                                       {QStringLiteral("isImage"), file.isImage()}};
        content.totalSize += file.size;
    }
    auto page = std::make_shared<Page>();
    page->generation = files.generation;
    page->html = m_builder(content);
    page->gzipped = http::gzip(page->html);
    return page;
}

void addInboxRoutes(http::Router &router, std::shared_ptr<const InboxView> view) {
    // The page is made on a worker: with many files, making and packing it takes long
    // enough to hold up every other client on the event thread.
    if (view->page) {
        auto pages = std::make_shared<PageCache>(view->page, view->name, view->platform);
        router.get(QStringLiteral("/"),
                   [view, pages](const http::Request &, http::RequestBody &) { return page(*pages, *view); });
    }
    // The greeting and the count come from memory.
    router.get(
        QStringLiteral("/api/hello"), [view](const http::Request &, http::RequestBody &) { return hello(*view); },
        http::Runs::atOnce);
    router.get(
        QStringLiteral("/api/count"),
        [view](const http::Request &, http::RequestBody &) {
            return http::Response::json(200, Json{{"count", view->inbox->count()}});
        },
        http::Runs::atOnce);
    router.get(QStringLiteral("/api/exists"),
               [view](const http::Request &request, http::RequestBody &) { return exists(*view, request); });
    router.get(QStringLiteral("/api/hash"),
               [view](const http::Request &request, http::RequestBody &) { return hash(*view, request); });
}

void addFileRoute(http::Router &router, std::shared_ptr<const InboxView> view) {
    router.getUnder(QStringLiteral("/files/"),
                    [view](const http::Request &request, http::RequestBody &) { return fileAt(*view, request); });
}

} // namespace mv::server
