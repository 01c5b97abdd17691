/*
 * Serves a folder on this machine as a transfer target. connect() turns the target's base path
 * into a real folder, through the resolver for an absolute path or by creating it under Documents,
 * and then builds the shared Connection that does the file work. The file operations copy that
 * pointer before their first await, so a close() in the meantime cannot free the Connection under
 * them. Without a connection each gives its own neutral answer or the "Not connected" error. Free
 * space is asked over the app's method channel instead, and needs the Connection only for its
 * folder.
 */
#include "app/services/transport/local_folder_transport.h"

#include "app/core/channels.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/platform/mac_folder.h"
#include "app/services/platform/mac_system.h"
#include "app/services/transport/remote_path.h"
#include "engine/method_channel.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace mv {
namespace {

const QString kFolderNotConnected = QStringLiteral("Not connected");

// Stands in when the constructor receives an empty resolver.
QCoro::Task<std::optional<QString>> resolveOnVolume(TransferTarget target) {
    QCoro::Task<std::optional<QString>> resolving = resolveMacFolder(std::move(target));
    co_return co_await resolving;
}

// Creates `path` with its missing parents; answers the error text, empty on success.
QString makePath(const QString &path) {
    // `current` grows one segment at a time and always starts with '/', so the path is treated as
    // absolute: "/a//b" tries "/a", then "/a/b", and the empty piece between the slashes is
    // skipped.
    QByteArray current;
    const QByteArray full = QFile::encodeName(path);
    for (const QByteArray &segment : full.split('/')) {
        if (segment.isEmpty())
            continue;
        current += '/';
        current += segment;
        // Trying mkdir first, rather than looking first, leaves no gap in which another process
        // could create the folder and turn that into an error. The umask narrows 0777.
        if (::mkdir(current.constData(), 0777) == 0)
            continue;
        // Saved at once, because the stat below may overwrite errno.
        const int code = errno;
        struct stat st {};
        // stat follows symbolic links, so a link to a directory counts as an existing parent.
        if (code == EEXIST && ::stat(current.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        // EEXIST arrives here only when the name is no usable directory, such as a plain file;
        // "File exists" would mislead, so the ENOTDIR text is shown. Parents created before the
        // failure stay.
        return QStringLiteral("could not create %1: %2")
            .arg(QFile::decodeName(current), QString::fromLocal8Bit(std::strerror(code == EEXIST ? ENOTDIR : code)));
    }
    return {};
}

// Built outside the coroutine: GCC 12 mis-compiles braced maps there.
Value folderPathArgument(const QString &path) { return ValueMap{{"path", path}}; }

QString describeReply(const MethodReply &reply) {
    if (reply.isError())
        return reply.code + QLatin1Char(' ') + reply.message;
    if (reply.isNotImplemented())
        return QStringLiteral("not implemented");
    // Also reached by a successful reply whose number is negative.
    return QStringLiteral("not a number of bytes");
}

Err couldNotOpen(const QString &error, std::exception_ptr cause = nullptr) {
    return Err{QStringLiteral("Could not open the local folder: %1").arg(error), std::move(cause)};
}

} // namespace

LocalFolderTransport::LocalFolderTransport(TransferTarget target, FolderResolver resolver)
    : DirectoryTransport(std::move(target)), m_resolver(std::move(resolver)) {
    // Calling an empty std::function throws, so connect() relies on m_resolver being set from here
    // on.
    if (!m_resolver)
        m_resolver = resolveOnVolume;
}

// A destructor cannot await close(), so it only cancels; operations under way hold their own
// reference to the Connection.
LocalFolderTransport::~LocalFolderTransport() {
    // Copies still running stop at their next chunk and remove their partial.
    if (m_connection)
        m_connection->cancel();
}

QString LocalFolderTransport::notConnectedMessage() const {
    return QStringLiteral("%1 isn’t connected (%2)").arg(target().name(), target().basePath());
}

std::optional<QString> LocalFolderTransport::folder() const {
    if (!m_connection)
        return std::nullopt;
    return m_connection->folder();
}

// m_connection is replaced only at the very end, so a failed attempt leaves the previous value as
// it was. The transport must outlive the returned task, which reads target() again after its
// awaits.
QCoro::Task<Result<void>> LocalFolderTransport::connect() {
    const QString basePath = target().basePath();
    QString folder;
    // A leading slash decides the kind: "/Volumes/Card/Shots" goes to the resolver, while
    // "Shots/May" or an empty path is taken relative to Documents.
    if (basePath.startsWith(QLatin1Char('/'))) {
        // Picked on this computer: found where it is now; nothing is created.
        std::optional<QString> found;
        try {
            QCoro::Task<std::optional<QString>> resolving = m_resolver(target());
            found = co_await resolving;
        } catch (const std::exception &e) {
            co_return couldNotOpen(QString::fromUtf8(e.what()), std::current_exception());
        }
        // An absent folder is an expected outcome and gets the "isn’t connected" text; only a
        // resolver that throws yields an error with a cause.
        if (!found)
            co_return Err{notConnectedMessage()};
        folder = *found;
    } else {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Without this stop, a base path of "Shots" would become "/Shots", at the root of the
        // disk.
        if (documents.isEmpty())
            co_return couldNotOpen(QStringLiteral("there is no Documents folder"));
        folder = documents;
        // An empty base path means Documents itself. cleanPath folds ".." in the text, so it has
        // to run before the inside check: "a/../../x" becomes a sibling of Documents and is
        // refused.
        if (!basePath.isEmpty())
            folder = QDir::cleanPath(documents + QLatin1Char('/') + basePath);
        // "../x" would climb out of Documents.
        if (!relativeInside(folder, documents))
            co_return Err{QStringLiteral("The folder must be inside Documents")};
        // The disk calls run in the file system pool, on the lambda's own copy of `folder`, and
        // only after the inside check has passed, so a refused path creates nothing.
        QCoro::Task<QString> making = runInPool(fileSystemPool(), [folder] { return makePath(folder); });
        const QString error = co_await making;
        if (!error.isEmpty())
            co_return couldNotOpen(error);
    }
    m_connection = std::make_shared<localfolder::Connection>(folder, notConnectedMessage(), target().name());
    co_return Ok{};
}

// Leaves the connection open on success, and also when the counting fails.
QCoro::Task<Result<QString>> LocalFolderTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    const auto connection = m_connection;
    QCoro::Task<Result<qint64>> counting = connection->countEntries();
    const Result<qint64> count = co_await counting;
    if (count.isErr())
        co_return Err{count.message(), count.cause()};
    co_return Ok{QStringLiteral("Ready. %1 holds %2 items.").arg(connection->folder()).arg(count.value())};
}

// False also stands for "not connected", so callers cannot tell the two apart here.
QCoro::Task<bool> LocalFolderTransport::exists(QString path) {
    const auto connection = m_connection;
    if (!connection)
        co_return false;
    QCoro::Task<bool> looking = connection->exists(std::move(path));
    co_return co_await looking;
}

QCoro::Task<Result<QString>> LocalFolderTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kFolderNotConnected};
    QCoro::Task<Result<QString>> uploading = connection->upload(std::move(request), std::move(onProgress));
    co_return co_await uploading;
}

QCoro::Task<Result<QString>> LocalFolderTransport::uploadToFreeName(UploadRequest request,
                                                                    std::shared_ptr<CollisionClaims> claims,
                                                                    ProgressCallback onProgress) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kFolderNotConnected};
    // Without avoid-overwrite the name is the path itself, as resolveCollision answers.
    if (!target().organize().avoidOverwrite())
        claims.reset();
    else if (!claims)
        claims = std::make_shared<CollisionClaims>();
    // Claims passed by the caller are shared, so uploads given the same object can see each
    // other's names; a fresh object covers this one upload only. Null tells the Connection that
    // avoid-overwrite is off.
    QCoro::Task<Result<QString>> uploading =
        connection->uploadToFreeName(std::move(request), std::move(claims), std::move(onProgress));
    co_return co_await uploading;
}

QCoro::Task<Result<void>> LocalFolderTransport::ensureDirectory(QString dir) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kFolderNotConnected};
    QCoro::Task<Result<void>> making = connection->ensureDirectory(std::move(dir));
    co_return co_await making;
}

// The remote reference is ignored: the file is found by `path` alone. No connection answers none,
// but an invalid path throws.
QCoro::Task<std::optional<VerifyResult>> LocalFolderTransport::verify(QString path, QString, VerifyInput input) {
    const auto connection = m_connection;
    if (!connection)
        co_return std::nullopt;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        throw FileSystemError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path, EINVAL);
    QCoro::Task<VerifyResult> checking = verifyLocalFile(connection->join(*checked), std::move(input));
    co_return co_await checking;
}

// Every failure, whether no messenger, an error reply or an exception, ends as none, meaning
// unknown rather than full.
QCoro::Task<std::optional<qint64>> LocalFolderTransport::freeSpace() {
    const auto connection = m_connection;
    BinaryMessenger *messenger = appMessenger();
    if (!connection || !messenger)
        co_return std::nullopt;
    try {
        const MethodChannel channel(QStringLiteral("murnavelle/macos"), messenger);
        QCoro::Task<MethodReply> asking =
            channel.invokeMethod(QStringLiteral("file.freeSpace"), folderPathArgument(connection->folder()));
        const MethodReply reply = co_await asking;
        std::optional<qint64> bytes;
        // Zero is accepted as a real answer; a negative number counts as unknown.
        if (const auto answered = reply.value.integer(); reply.isSuccess() && answered && *answered >= 0)
            bytes = *answered;
        else
            Log::d(QStringLiteral("local"), QStringLiteral("free space unknown: ") + describeReply(reply));
        co_return bytes;
    } catch (const std::exception &e) {
        Log::d(QStringLiteral("local"), QStringLiteral("free space unknown: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return std::nullopt;
}

QCoro::Task<> LocalFolderTransport::close() {
    // Cleared before the await, so calls arriving while the Connection closes already find none,
    // and a second close() returns at once.
    const auto connection = std::exchange(m_connection, nullptr);
    if (!connection)
        co_return;
    QCoro::Task<> closing = connection->close();
    co_await closing;
}

} // namespace mv
