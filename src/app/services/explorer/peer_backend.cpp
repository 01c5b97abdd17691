/*
 * Shows another device's photo library as folders and files, over HTTP requests to its
 * "/api/library" paths. The top level lists albums, an album lists its assets page by page, and an
 * entry's path is the encoded album id, a slash and the encoded asset id. Previews and originals
 * are asked for by that last part. Requests share one constant context, which keeps the client
 * alive while they wait. Lists are bounded in items, pages and text size because their content
 * comes from the peer. An original is written to disk chunk by chunk through OriginalSink.
 */
#include "app/services/explorer/peer_backend.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/core/unique_fd.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/copy_write.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/http/http_exchange.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply> // completes what the exchange header declares
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

// Held through a shared pointer to const and copied into each coroutine, so a call that is waiting
// does not depend on the backend.
struct PeerBackend::Context {
    std::shared_ptr<HttpClient> client;
    QString peerName;
    QString host;
    int port = 0;
    HttpHeaders headers;
    std::chrono::milliseconds deadline;

    QUrl url(const QString &encodedPath, const QString &encodedQuery = {}) const
    {
        QUrl u;
        u.setScheme(QStringLiteral("http"));
        u.setHost(host);
        u.setPort(port);
        // The path arrives already percent-encoded, and strict mode keeps it so. The default mode
        // would take "%2F" for plain text and encode its percent sign again.
        u.setPath(encodedPath, QUrl::StrictMode);
        if (!encodedQuery.isEmpty())
            u.setQuery(encodedQuery, QUrl::StrictMode);
        return u;
    }
};

namespace {

using ContextPtr = std::shared_ptr<const PeerBackend::Context>;

// A slash is encoded too: the id "A/B 1" becomes "A%2FB%201". An id therefore stays one path
// segment, and the slash between album and asset remains the only one.
QString encoded(const QString &component) { return QString::fromLatin1(QUrl::toPercentEncoding(component)); }

QString decoded(const QString &component) { return QUrl::fromPercentEncoding(component.toUtf8()); }

// The body as text by the character set its content type declares; UTF-8 otherwise.
QString bodyText(const HttpResponse &response)
{
    QByteArray charset;
    for (const QByteArray &part : response.header("content-type").split(';')) {
        const QByteArray p = part.trimmed();
        // The name is matched without regard to case and quotes are removed, so Charset="utf-8"
        // gives utf-8. If the parameter is repeated, the last one counts.
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace('"', "");
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        // A character set Qt does not know falls back to UTF-8 instead of failing.
        if (decoder.isValid())
            return decoder.decode(response.body);
    }
    return QString::fromUtf8(response.body);
}

QJsonArray jsonList(const HttpResponse &response, const QString &peerName, const QString &what)
{
    QJsonParseError error{};
    // The text is encoded again because the JSON parser takes UTF-8, whatever character set the
    // peer used.
    const QJsonDocument doc = QJsonDocument::fromJson(bodyText(response).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        throw FormatError(QStringLiteral("%1 answered its %2 with something other than a list").arg(peerName, what),
                          httpExcerpt(response.body));
    return doc.array();
}

std::optional<QString> jsonText(const QJsonObject &map, const char *key)
{
    const QJsonValue v = map.value(QLatin1String(key));
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

// JSON numbers are doubles: an integer is one without a fraction, in range.
std::optional<std::int64_t> jsonInteger(const QJsonObject &map, const char *key)
{
    const QJsonValue v = map.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // 3.0 passes and 3.5 gives none. The bound lies just under 2^53, up to which a double holds
    // each integer exactly, so the cast below neither rounds nor overflows.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<int> jsonInt(const QJsonObject &map, const char *key)
{
    const std::optional<std::int64_t> n = jsonInteger(map, key);
    // A number outside the range of int, such as 3000000000, reads as none instead of wrapping.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<double> jsonNumber(const QJsonObject &map, const char *key)
{
    const QJsonValue v = map.value(QLatin1String(key));
    if (v.isDouble())
        return v.toDouble();
    return std::nullopt;
}

const QString kExplorerTag = QStringLiteral("explorer");

// Whether `text` takes at most `maxBytes` in UTF-8. A UTF-16 unit never takes less
// than one byte, so a longer text is refused without being encoded.
bool fitsBytes(const QString &text, qsizetype maxBytes)
{
    return text.size() <= maxBytes && text.toUtf8().size() <= maxBytes;
}

// An item whose id or name no real library or file system gives: kept, it would hold
// its size in memory for as long as the listing is shown.
bool oversized(const QJsonObject &map)
{
    // A missing id or name is not oversized; the callers deal with a missing id themselves.
    const std::optional<QString> id = jsonText(map, "id");
    const std::optional<QString> name = jsonText(map, "name");
    return (id && !fitsBytes(*id, PeerBackend::kMaxIdBytes)) || (name && !fitsBytes(*name, PeerBackend::kMaxNameBytes));
}

// The memory an entry's texts hold.
qsizetype textBytes(const ExplorerEntry &entry)
{
    // Two bytes for each UTF-16 unit: a path of 40 and a name of 10 count as 100. The entry's
    // other fields are not counted.
    return (entry.path.size() + entry.name.size()) * qsizetype(sizeof(QChar));
}

// Called once per listing with the total, so a peer with many such items causes one line in the
// log.
void warnLeftOut(const QString &peerName, int count)
{
    if (count > 0)
        Log::w(kExplorerTag,
               QStringLiteral("%1 listed %2 item(s) whose id or name is longer than any file's; they are left out")
                   .arg(peerName, QString::number(count)));
}

struct Album {
    // The id as the peer gave it; the entry's path holds its encoded form.
    QString id;
    ExplorerEntry entry;
    // The peer's mark for the album that media prefers over the others.
    bool all = false;
};

QList<Album> albumsFrom(const QJsonArray &list, const QString &peerName)
{
    QList<Album> albums;
    int leftOut = 0;
    qsizetype kept = 0;
    for (const QJsonValue &value : list) {
        // A list element that is not an object becomes an empty one, has no id and is skipped
        // below.
        const QJsonObject map = value.toObject();
        const std::optional<QString> id = jsonText(map, "id");
        if (!id)
            continue; // nothing to ask for
        if (oversized(map)) {
            ++leftOut;
            continue;
        }
        Album a;
        a.id = *id;
        a.all = map.value(QLatin1String("all")).toBool(false);
        a.entry.path = encoded(*id);
        a.entry.name = jsonText(map, "name").value_or(*id);
        a.entry.isDir = true;
        a.entry.kind = EntryKind::folder;
        a.entry.count = jsonInt(map, "count");
        // The plain id is counted as well, since the album keeps it beside the encoded path.
        kept += textBytes(a.entry) + a.id.size() * qsizetype(sizeof(QChar));
        // The album that would pass the limit is not kept and nothing after it is read. Those
        // before it are still returned.
        if (kept > PeerBackend::kMaxListingTextBytes) {
            Log::w(kExplorerTag,
                   QStringLiteral("the albums of %1 were cut at %2 of its %3: their names take too much memory")
                       .arg(peerName, QString::number(albums.size()), QString::number(list.size())));
            break;
        }
        albums << a;
    }
    warnLeftOut(peerName, leftOut);
    return albums;
}

// The album path must already be encoded, as it is joined to the asset's encoded id unchanged.
// Without an id there is nothing to request later, so the result is none.
std::optional<ExplorerEntry> assetEntry(const QJsonObject &map, const QString &albumPath)
{
    const std::optional<QString> id = jsonText(map, "id");
    if (!id)
        return std::nullopt;
    ExplorerEntry e;
    e.name = jsonText(map, "name").value_or(*id);
    e.path = albumPath + QLatin1Char('/') + encoded(*id);
    // The peer's type decides only for videos. For anything else the name decides between raw and
    // image, so an unknown type counts as an image.
    if (jsonText(map, "type") == QStringLiteral("video"))
        e.kind = EntryKind::video;
    else if (entryKindFor(e.name) == EntryKind::raw)
        e.kind = EntryKind::raw;
    else
        e.kind = EntryKind::image;
    // The creation time takes the place of the modification date, and copyFile later sets it on
    // the copied file.
    if (const std::optional<std::int64_t> ms = jsonInteger(map, "created"))
        e.modified = Timestamp::fromMs(*ms);
    e.width = jsonInt(map, "width");
    e.height = jsonInt(map, "height");
    e.duration = jsonNumber(map, "duration");
    return e;
}

HttpHeaders authorizationHeader(const std::optional<QString> &user, const std::optional<QString> &password)
{
    // Both parts are needed; with one missing, requests go out without the header, and a peer that
    // wants it answers 401.
    if (!user || !password)
        return {};
    return {{"authorization", basicAuthorization(*user, *password)}};
}

// Used for lists and previews. Originals get their own options, because their length is not known
// beforehand.
HttpRequestOptions deadlineOptions(std::chrono::milliseconds deadline)
{
    HttpRequestOptions o;
    o.deadline = deadline;
    return o;
}

// Returns only answers with a status below 400; checkStatus throws for the others, so callers can
// go straight to the body.
QCoro::Task<HttpResponse> getChecked(ContextPtr context, QUrl url)
{
    QCoro::Task<HttpResponse> sending =
        context->client->send("GET", url, context->headers, HttpBody(), deadlineOptions(context->deadline));
    HttpResponse response = co_await std::move(sending);
    PeerBackend::checkStatus(response, context->peerName);
    co_return response;
}

QCoro::Task<QList<Album>> getAlbums(ContextPtr context)
{
    QCoro::Task<HttpResponse> getting = getChecked(context, context->url(QStringLiteral("/api/library/albums")));
    const HttpResponse response = co_await std::move(getting);
    co_return albumsFrom(jsonList(response, context->peerName, QStringLiteral("albums")), context->peerName);
}

QString assetsQuery(const QString &albumId, int page)
{
    // One pass: the encoded id holds "%2…" sequences that a chained arg() would fill.
    return QStringLiteral("album=%1&page=%2&size=%3")
        .arg(encoded(albumId), QString::number(page), QString::number(PeerBackend::kPageSize));
}

// Page after page until one is short or the roll is full. Pages are counted, not only
// the entries kept: a peer whose assets all lack an id fills pages that keep nothing.
QCoro::Task<QList<ExplorerEntry>> getAssets(ContextPtr context, QString albumPath, std::shared_ptr<CancelToken> token)
{
    // Only the first path segment names the album. It is decoded and encoded again, so a path
    // written with "%2f" gives the same prefix as one with "%2F" and its entries compare equal.
    const QString albumId = decoded(albumPath.section(QLatin1Char('/'), 0, 0));
    const QString prefix = encoded(albumId);
    QList<ExplorerEntry> entries;
    // A peer's pages may name one asset again (or on every page): it is listed once.
    QSet<QString> seen;
    int leftOut = 0;
    qsizetype kept = 0; // bytes of the texts in `entries` (`seen` shares them)
    bool full = false;  // an item was left for want of room
    // The page limit ends the loop even if the peer keeps sending full pages of assets already
    // seen.
    for (int page = 0; page < PeerBackend::kMaxPages && !full; ++page) {
        if (token && token->cancelled())
            throw CopyCancelled();
        const QUrl url = context->url(QStringLiteral("/api/library/assets"), assetsQuery(albumId, page));
        QCoro::Task<HttpResponse> getting = getChecked(context, url);
        const HttpResponse response = co_await std::move(getting);
        const QJsonArray list = jsonList(response, context->peerName, QStringLiteral("photos"));
        for (const QJsonValue &value : list) {
            const QJsonObject map = value.toObject();
            // Tested before the entry is built, so an overlong id is never encoded.
            if (oversized(map)) {
                ++leftOut;
                continue;
            }
            std::optional<ExplorerEntry> e = assetEntry(map, prefix);
            // Assets without an id and repeated ones are passed over before the room is checked,
            // so they cannot mark the listing as full.
            if (!e || seen.contains(e->path))
                continue;
            const qsizetype bytes = textBytes(*e);
            // The listing is full only when one more new asset does not fit. One that ends exactly
            // at the limit gives no warning.
            if (entries.size() >= ExplorerBackend::kMediaLimit || kept + bytes > PeerBackend::kMaxListingTextBytes) {
                full = true;
                break;
            }
            kept += bytes;
            // The path is recorded before the entry is moved from, which may leave it empty.
            seen.insert(e->path);
            entries << std::move(*e);
        }
        // Counts what the peer sent and not what was kept, so a full page of skipped assets does
        // not end the listing early. An empty page ends it as well.
        if (list.size() < PeerBackend::kPageSize)
            break;
    }
    // Catches a cancel that came while the last page was on its way.
    if (token && token->cancelled())
        throw CopyCancelled();
    warnLeftOut(context->peerName, leftOut);
    if (full)
        Log::w(kExplorerTag, QStringLiteral("the listing of %1 on %2 was cut at %3 items: their ids and names fill "
                                            "what a listing may keep")
                                 .arg(albumId, context->peerName, QString::number(entries.size())));
    co_return entries;
}

// The last segment is left encoded and goes into the request path as it is: "All/a%2Fb" gives
// "a%2Fb". Decoding it would add a slash and name another path.
QString assetIdOf(const ExplorerEntry &entry) { return entry.path.section(QLatin1Char('/'), -1); }

// The target, written chunk by chunk as the body arrives on the event loop.
struct OriginalSink {
    // Shared by the body callback, which writes, and streamOriginal, which finishes once the
    // answer is complete. The descriptor stays open between the two.
    QString target;
    CopyProgress progress;
    std::shared_ptr<CancelToken> token;
    CopyTap tap;
    UniqueFd fd;
    std::int64_t count = 0;

    void open()
    {
        // Opening happens once, as a second time would empty the file again. It waits for the
        // first chunk, so a request that fails before any body leaves an existing target as it
        // was.
        if (fd.valid())
            return;
        fd.reset(::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid())
            throw FileSystemError(QStringLiteral("Could not create the copy"), target, errno);
    }

    void write(const HttpResponse &head, QByteArrayView chunk)
    {
        // Tested before the tap and the disk, so neither gets a chunk that arrives after the
        // cancel.
        if (token && token->cancelled())
            throw CopyCancelled();
        open();
        if (tap)
            tap(chunk);
        writeCopyChunk(fd.get(), chunk, target);
        count += chunk.size();
        if (progress) {
            bool ok = false;
            const std::int64_t total = head.header("content-length").toLongLong(&ok);
            // Without a readable content length the total is given as 0 while the count still
            // grows.
            progress(count, ok ? total : 0);
        }
    }

    void finish(const std::optional<std::int64_t> &listedSize, const std::optional<Timestamp> &modified)
    {
        checkReceivedSize(listedSize, count);
        open(); // an empty original is still a file
        // The date is set after the last write, since writing would change it again. The access
        // time is left alone.
        if (modified) {
            const std::int64_t us = modified->us;
            struct timespec times[2] = {{0, UTIME_OMIT}, {}};
            // Rounds down for dates before 1970, as the nanoseconds may not be negative. For
            // -1,500,000 µs the seconds are -1 - 1 = -2 and the rest is 500,000,000 ns, which
            // together make -1.5 s.
            times[1].tv_sec = static_cast<time_t>(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
            times[1].tv_nsec = static_cast<long>(((us % 1000000) + 1000000) % 1000000 * 1000);
            ::futimens(fd.get(), times); // best effort: the bytes are what matter
        }
        // A write error may show only on closing, so the result is checked before the copy counts
        // as done.
        const int failed = fd.closeChecked();
        if (failed != 0)
            throw FileSystemError(QStringLiteral("Could not write the copy"), target, failed);
    }
};

HttpRequestOptions originalOptions(const std::shared_ptr<OriginalSink> &sink,
                                   const std::shared_ptr<HttpRequestAbort> &abort)
{
    HttpRequestOptions o;
    // The start of the answer may take as long as the peer needs; a cancel ends it.
    o.connectTimeout = std::chrono::milliseconds(0);
    o.idleTimeout = std::chrono::milliseconds(0);
    o.abort = abort;
    // The callback shares ownership of the sink, which therefore lives as long as the request can
    // still deliver chunks.
    o.onBodyChunk = [sink](const HttpResponse &head, QByteArrayView chunk) { sink->write(head, chunk); };
    return o;
}

// The callback keeps the abort handle alive. streamOriginal takes false to mean that the token was
// already cancelled and sends nothing.
bool abortOnCancel(CancelToken &token, const std::shared_ptr<HttpRequestAbort> &abort)
{
    return token.addCallback([abort] { abort->abort(); });
}

QCoro::Task<> streamOriginal(ContextPtr context, QUrl url, std::shared_ptr<OriginalSink> sink,
                             std::optional<std::int64_t> listedSize, std::optional<Timestamp> modified)
{
    auto abort = std::make_shared<HttpRequestAbort>();
    const std::shared_ptr<CancelToken> token = sink->token;
    if (token && !abortOnCancel(*token, abort))
        throw CopyCancelled();
    HttpResponse response;
    try {
        QCoro::Task<HttpResponse> sending =
            context->client->send("GET", url, context->headers, HttpBody(), originalOptions(sink, abort));
        response = co_await std::move(sending);
    } catch (const HttpError &e) {
        // Only a request ended through the token becomes CopyCancelled. One cancelled in another
        // way keeps its HttpError, so the caller does not take it for the user's choice.
        if (e.kind() == HttpError::Kind::Cancelled && token && token->cancelled())
            throw CopyCancelled();
        throw;
    }
    PeerBackend::checkStatus(response, context->peerName);
    // checkStatus lets everything below 400 pass, but only 200 stands for the whole original. A
    // 204 or 206 must not be finished as a complete copy.
    if (response.status != 200)
        throw HttpError(HttpError::Kind::Status, QString(), QString(), response.status, httpExcerpt(response.body));
    // A cancel may come after the last chunk; the copy is then not finished or dated.
    if (token && token->cancelled())
        throw CopyCancelled();
    sink->finish(listedSize, modified);
}

QCoro::Task<std::optional<QByteArray>> getThumbnail(ContextPtr context, QUrl url)
{
    try {
        QCoro::Task<HttpResponse> sending =
            context->client->send("GET", url, context->headers, HttpBody(), deadlineOptions(context->deadline));
        const HttpResponse response = co_await std::move(sending);
        // Does not use getChecked, since an error status here means no preview rather than a
        // failure to report.
        if (response.status == 200)
            co_return response.body;
    } catch (const std::exception &) {
        // A preview is optional: a peer gone or slow shows none.
    }
    co_return std::nullopt;
}

} // namespace

// Gives the statuses a user can act on their own exceptions: 401 asks for credentials, while 403
// and 404 explain why the library is closed. Other errors from 400 up become an HttpError with an
// excerpt of the body.
void PeerBackend::checkStatus(const HttpResponse &response, const QString &peerName)
{
    const int status = response.status;
    if (status < 400)
        return;
    if (status == 401)
        throw PeerAuthRequired();
    if (status == 403) {
        // This text stands in when the body has no "error" string, so a 403 without a reason is
        // taken as sharing being turned off.
        QString error = QStringLiteral("library sharing is off");
        const QJsonDocument doc = QJsonDocument::fromJson(bodyText(response).toUtf8());
        if (doc.isObject() && doc.object().value(QLatin1String("error")).isString())
            error = doc.object().value(QLatin1String("error")).toString();
        if (error == QLatin1String("library sharing is off"))
            throw PeerAccessDenied(
                QStringLiteral("Turn on \u201cShare library with computers\u201d in Murnavelle on %1.").arg(peerName),
                false);
        // Any other reason given with a 403 is reported as the peer lacking access to its photos.
        throw PeerAccessDenied(platform_texts::kPeerNoPhotoAccess.toString().arg(peerName), true);
    }
    if (status == 404)
        throw PeerAccessDenied(QStringLiteral("%1 runs an older Murnavelle without library sharing.").arg(peerName),
                               false);
    throw HttpError(HttpError::Kind::Status, QString(), QString(), status, httpExcerpt(bodyText(response).toUtf8()));
}

PeerBackend::PeerBackend(Peer peer, std::optional<QString> user, std::optional<QString> password, Options options)
    : m_peer(std::move(peer)), m_client(std::make_shared<HttpClient>(HttpClientOptions{}))
{
    // Filled while it is still mutable and then stored as const, so calls can share it without
    // seeing it change. The user and password are kept only as the finished header.
    auto context = std::make_shared<Context>();
    context->client = m_client;
    context->peerName = m_peer.name;
    context->host = m_peer.host;
    context->port = m_peer.port;
    context->headers = authorizationHeader(user, password);
    context->deadline = options.requestDeadline;
    m_context = std::move(context);
}

PeerBackend::PeerBackend(Peer peer, std::optional<QString> user, std::optional<QString> password)
    : PeerBackend(std::move(peer), std::move(user), std::move(password), Options{})
{
}

// Waiting calls hold the client through their context, so releasing m_client would not end it; it
// is closed explicitly.
PeerBackend::~PeerBackend() { m_client->close(); }

QCoro::Task<QList<ExplorerEntry>> PeerBackend::list(QString path, std::shared_ptr<CancelToken> token)
{
    // Copied before the first wait, so the coroutine no longer needs the backend after it.
    const ContextPtr context = m_context;
    // The empty path is the top level and holds only albums; another path lists the assets of the
    // album it begins with.
    if (path.isEmpty()) {
        QCoro::Task<QList<Album>> getting = getAlbums(context);
        const QList<Album> albums = co_await std::move(getting);
        QList<ExplorerEntry> entries;
        for (const Album &a : albums)
            entries << a.entry;
        co_return entries;
    }
    QCoro::Task<QList<ExplorerEntry>> assets = getAssets(context, path, std::move(token));
    QList<ExplorerEntry> entries = co_await std::move(assets);
    co_return entries;
}

QCoro::Task<QList<ExplorerEntry>> PeerBackend::media(std::shared_ptr<CancelToken> token)
{
    const ContextPtr context = m_context;
    QCoro::Task<QList<Album>> getting = getAlbums(context);
    const QList<Album> albums = co_await std::move(getting);
    if (albums.isEmpty())
        co_return QList<ExplorerEntry>();
    // The first album serves when the peer marks none as holding everything.
    Album chosen = albums.first();
    for (const Album &a : albums) {
        if (a.all) {
            chosen = a;
            break;
        }
    }
    QCoro::Task<QList<ExplorerEntry>> assets = getAssets(context, chosen.entry.path, token);
    QList<ExplorerEntry> entries = co_await std::move(assets);
    // Only the roll is sorted by date; list keeps the order in which the peer sent the assets.
    co_return sortByDate(std::move(entries));
}

QCoro::Task<std::optional<QByteArray>> PeerBackend::thumbnail(ExplorerEntry entry, int px)
{
    // Albums have no preview, and none is asked for.
    if (entry.isDir)
        co_return std::nullopt;
    const ContextPtr context = m_context;
    const QUrl url = context->url(QStringLiteral("/api/library/thumb/") + assetIdOf(entry),
                                  QStringLiteral("px=%1").arg(px));
    QCoro::Task<std::optional<QByteArray>> getting = getThumbnail(context, url);
    std::optional<QByteArray> bytes = co_await std::move(getting);
    co_return bytes;
}

QCoro::Task<> PeerBackend::copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                    std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest)
{
    const ContextPtr context = m_context;
    // On the heap and shared, because the request's callback uses it as well as this copy.
    auto sink = std::make_shared<OriginalSink>();
    sink->target = target;
    sink->progress = progress;
    sink->token = token;
    sink->tap = tap;
    const QUrl url = context->url(QStringLiteral("/api/library/original/") + assetIdOf(entry));
    // The listed size and date travel with the request and are applied only once the whole body
    // has arrived.
    QCoro::Task<> streaming = streamOriginal(context, url, sink, entry.size, entry.modified);
    co_await std::move(streaming);
}

} // namespace mv
