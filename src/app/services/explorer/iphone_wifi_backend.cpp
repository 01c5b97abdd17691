/*
 * Lists, previews and copies a phone's files by calling the host's "iphone." methods, with the
 * phone's udid in each call. Listings pass through guardedCall, which turns a channel error into
 * IPhoneUnreachable, and then become entries. The roll is also joined with the phone's photo
 * index, loses its trashed assets and is cut to a limit. The context keeps the last index, so a
 * later load can use it again while the host reports no new copy. A call takes what it needs from
 * the backend before its first wait.
 */
#include "app/services/explorer/iphone_wifi_backend.h"

#include "app/core/log.h"
#include "app/services/explorer/host_download.h"
#include "app/services/explorer/host_item.h"
#include "app/services/explorer/host_thumbnail.h"
#include "app/services/platform/mac_system.h"
#include "engine/method_channel.h"

#include <QObject>

namespace mv {

namespace {

const QString kIphoneWifiBackendTag = QStringLiteral("iphone");

Value udidArgument(const QString &udid) { return Value(ValueMap{{"udid", udid}}); }

Value pathArguments(const QString &udid, const QString &path) { return Value(ValueMap{{"udid", udid}, {"path", path}}); }

Value wifiThumbnailArguments(const QString &udid, const QString &path, int px)
{
    return Value(ValueMap{{"udid", udid}, {"path", path}, {"px", px}});
}

HostDownloadCall wifiDownloadCall(const QString &udid, const QString &entryPath, const QString &target)
{
    HostDownloadCall call;
    call.method = QStringLiteral("iphone.download");
    call.arguments = ValueMap{{"udid", udid}, {"path", entryPath}, {"target", target}};
    call.cancelMethod = QStringLiteral("iphone.cancel");
    call.failureText = QStringLiteral("Copy failed");
    call.entryPath = entryPath;
    return call;
}

// A channel error of the host is the phone not answering; other failures pass.
QCoro::Task<ValueList> guardedCall(MacSystem &system, QString method, Value arguments)
{
    ValueList items;
    // The message is carried out of the handler and thrown again below as IPhoneUnreachable. An
    // exception of another type leaves the coroutine unchanged.
    std::optional<QString> unreachable;
    try {
        QCoro::Task<ValueList> call = system.invokeList(method, arguments);
        items = co_await std::move(call);
    } catch (const ChannelError &e) {
        unreachable = e.message;
    }
    if (unreachable) {
        // An empty host message is replaced, so the exception still carries a sentence that can be
        // shown.
        if (unreachable->isEmpty())
            throw IPhoneUnreachable(QStringLiteral("The iPhone did not answer"));
        throw IPhoneUnreachable(*unreachable);
    }
    co_return items;
}

// Keeps the host's order. With mediaOnly, an item is converted first and then kept or dropped by
// the kind its entry got.
QList<ExplorerEntry> wifiEntriesOf(const ValueList &items, bool mediaOnly)
{
    QList<ExplorerEntry> entries;
    entries.reserve(static_cast<qsizetype>(items.size()));
    for (const Value &item : items) {
        ExplorerEntry e = entryFromHostItem(item, false);
        if (!mediaOnly || isMediaKind(e.kind))
            entries << std::move(e);
    }
    return entries;
}

// Trashed assets leave the roll; known ones take the database's dates, size and flags.
QList<ExplorerEntry> enriched(const QList<ExplorerEntry> &entries, const PhotosIndex &index)
{
    QList<ExplorerEntry> out;
    out.reserve(entries.size());
    for (const ExplorerEntry &e : entries) {
        // Both sides use paths relative to DCIM, such as "100APPLE/IMG_1.HEIC", so they are
        // compared as they are, case included.
        const auto it = index.constFind(e.path);
        // A file the database does not name stays in the roll with what the host listed.
        if (it == index.constEnd()) {
            out << e;
            continue;
        }
        if (it->trashed)
            continue;
        EntryDetails details;
        details.added = it->added;
        details.created = it->created;
        details.duration = it->duration;
        details.edited = it->edited;
        details.height = it->height;
        details.live = it->live;
        details.width = it->width;
        out << e.copyWith(details);
    }
    return out;
}

QList<ExplorerEntry> newest(QList<ExplorerEntry> entries)
{
    // The sort comes before the cut, so what falls past kMediaLimit is the end of the date order
    // and not the end of the host's order.
    entries = sortByDate(std::move(entries));
    if (entries.size() > ExplorerBackend::kMediaLimit)
        entries.resize(ExplorerBackend::kMediaLimit);
    return entries;
}

// The copy's size and time are added only when a copy was made. A number missing from the reply
// shows as "?", as in "photo index: 1200 assets, copied ? bytes in 85 ms".
QString indexLine(qsizetype records, bool copied, const Value &reply)
{
    QString line = QStringLiteral("photo index: %1 assets").arg(records);
    if (copied) {
        const std::optional<std::int64_t> bytes = reply["bytes"].integer();
        const std::optional<std::int64_t> ms = reply["ms"].integer();
        line += QStringLiteral(", copied %1 bytes in %2 ms")
                    .arg(bytes ? QString::number(*bytes) : QStringLiteral("?"), ms ? QString::number(*ms) : QStringLiteral("?"));
    }
    return line;
}

// A null token never cancels. The listings test it after their waits: the host's call is not given
// the token, so a cancel only discards its answer.
void throwIfCancelled(const std::shared_ptr<CancelToken> &token)
{
    if (token && token->cancelled())
        throw CopyCancelled();
}

// One phone's "iphoneScan" events as progress values, while a listener holds it.
class ScanWatch : public QObject {
public:
    ScanWatch(MacSystem &system, const QString &udid, StreamProvider<ScanProgress> &provider)
    {
        // The watch is the connection's context object, so destroying it ends the delivery. The
        // provider is held by reference and must outlive the watch.
        connect(&system, &MacSystem::event, this, [udid, &provider](const Value &event) {
            const QString *type = event["type"].string();
            const QString *from = event["udid"].string();
            const QString *stage = event["stage"].string();
            // Events of another type, of another phone or without a stage are ignored, since every
            // listener hears all of the host's events.
            if (!type || *type != QLatin1String("iphoneScan") || !from || *from != udid || !stage)
                return;
            provider.push(ScanProgress{*stage, intValue(event["done"]), intValue(event["total"])});
        });
    }
};

} // namespace

struct IPhoneWifiBackend::Context {
    QString udid;
    MacSystem *system = nullptr; // none: the process's
    MacSystem &host() const { return system ? *system : MacSystem::instance(); }
    // The last reading of the database: none at first and after a reading that gave none.
    std::optional<PhotosIndex> photoIndex;
};

namespace {

using WifiContextPtr = std::shared_ptr<IPhoneWifiBackend::Context>;

// The index is an extra to the roll: a host without the method, an error reply or a reply without
// a path gives none, and the roll is then listed without it. rollSize bounds the rows read: 3,000
// items allow 3,000 * 2 + 10,000 = 16,000 rows.
QCoro::Task<std::optional<PhotosIndex>> photoIndexOf(WifiContextPtr context, qsizetype rollSize)
{
    MacSystem &host = context->host();
    const QString method = QStringLiteral("iphone.photosIndex");
    QCoro::Task<MethodReply> call = host.channel().invokeMethod(method, udidArgument(context->udid));
    const MethodReply reply = co_await std::move(call);
    if (reply.isNotImplemented())
        co_return std::nullopt;
    if (reply.isError()) {
        Log::w(kIphoneWifiBackendTag, QStringLiteral("no photo index: ") + reply.message);
        co_return std::nullopt;
    }
    const QString *path = reply.value["path"].string();
    if (!path)
        co_return std::nullopt;
    const bool copied = reply.value["copied"].boolean().value_or(false);
    // The database is read when the host made a new copy or when no index is held; otherwise the
    // last one serves again.
    if (copied || !context->photoIndex) {
        QCoro::Task<std::optional<PhotosIndex>> reading = IPhonePhotosIndex::read(*path, IPhonePhotosIndex::maxRowsFor(rollSize));
        std::optional<PhotosIndex> index = co_await std::move(reading);
        if (index)
            Log::i(kIphoneWifiBackendTag, indexLine(index->size(), copied, reply.value));
        // A failed reading also replaces the older index, by none, so the next load reads again
        // even if the host reports no new copy.
        context->photoIndex = std::move(index);
    }
    // The caller gets its own value, implicitly shared, which a later reading into the context
    // cannot change.
    std::optional<PhotosIndex> current = context->photoIndex;
    co_return current;
}

} // namespace

// m_udid copies the parameter before m_context moves from it. This relies on m_udid being declared
// first in the class.
IPhoneWifiBackend::IPhoneWifiBackend(QString udid)
    : m_udid(udid), m_context(std::make_shared<Context>(Context{std::move(udid), nullptr, std::nullopt}))
{
}

// The system is kept by address, so it must outlive the backend and each call that still holds the
// context.
IPhoneWifiBackend::IPhoneWifiBackend(QString udid, MacSystem &system)
    : m_udid(udid), m_context(std::make_shared<Context>(Context{std::move(udid), &system, std::nullopt}))
{
}

MacSystem &IPhoneWifiBackend::system() const { return m_context->host(); }

QCoro::Task<QList<ExplorerEntry>> IPhoneWifiBackend::list(QString path, std::shared_ptr<CancelToken> token)
{
    QCoro::Task<ValueList> call = guardedCall(system(), QStringLiteral("iphone.children"), pathArguments(m_udid, path));
    const ValueList items = co_await std::move(call);
    throwIfCancelled(token);
    // Folders stay in the result here, unlike in media.
    co_return sortEntries(wifiEntriesOf(items, false));
}

QCoro::Task<QList<ExplorerEntry>> IPhoneWifiBackend::media(std::shared_ptr<CancelToken> token)
{
    // Nothing of `this` after the first wait: only the shared context.
    const WifiContextPtr context = m_context;
    QCoro::Task<ValueList> call = guardedCall(context->host(), QStringLiteral("iphone.media"), udidArgument(context->udid));
    const ValueList items = co_await std::move(call);
    throwIfCancelled(token);
    // The bound counts the host's items before the media filter, so it can only be larger than the
    // roll needs.
    QCoro::Task<std::optional<PhotosIndex>> getting = photoIndexOf(context, items.size());
    const std::optional<PhotosIndex> index = co_await std::move(getting);
    throwIfCancelled(token);
    QList<ExplorerEntry> entries = wifiEntriesOf(items, true);
    // Trashed assets are removed before newest makes its cut, so they take no places within the
    // limit.
    if (index)
        entries = enriched(entries, *index);
    co_return newest(std::move(entries));
}

// Does not go through guardedCall: an error reply means no preview, while a host without the
// handler throws NotImplementedError.
QCoro::Task<std::optional<QByteArray>> IPhoneWifiBackend::thumbnail(ExplorerEntry entry, int px)
{
    QCoro::Task<std::optional<QByteArray>> call =
        hostThumbnail(system(), QStringLiteral("iphone.thumbnail"), wifiThumbnailArguments(m_udid, entry.path, px));
    std::optional<QByteArray> bytes = co_await std::move(call);
    co_return bytes;
}

// The host is given the target path and the bytes do not pass through here, so the tap is not
// called.
QCoro::Task<> IPhoneWifiBackend::copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                          std::shared_ptr<CancelToken> token, CopyTap, SourceDigest onSourceDigest)
{
    QCoro::Task<> download =
        runHostDownload(system(), wifiDownloadCall(m_udid, entry.path, target), progress, token, onSourceDigest);
    co_await std::move(download);
}

StreamProvider<ScanProgress>::Subscribe IPhoneWifiBackend::scanProgress() const
{
    MacSystem *host = &system();
    const QString udid = m_udid;
    // The host's address and the udid are captured instead of the backend, so the subscription can
    // outlive it. Destroying the returned object stops the listening.
    return [host, udid](StreamProvider<ScanProgress> &provider) -> std::unique_ptr<QObject> {
        return std::make_unique<ScanWatch>(*host, udid, provider);
    };
}

} // namespace mv
