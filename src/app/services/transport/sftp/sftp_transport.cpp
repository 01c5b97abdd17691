/*
 * Serves the app's transfer calls over one SSH connection. A call checks its path, joins it to the
 * target's base folder and wraps the matching `Session` call in a closure, which the link runs on
 * the connection's thread while the coroutine here waits. `connect` has to succeed first: until
 * then, and again after `close`, calls find no connected link. Coroutines copy the shared link
 * before they wait, so the link outlives a `close` that clears the member under them. Uploads and
 * folder calls report failures as `Err`, while `verify` and the reader calls throw.
 */
#include "app/services/transport/sftp/sftp_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/remote_partial.h"
#include "app/services/transport/remote_path.h"
#include "app/services/transport/sftp/sftp_error.h"
#include "app/services/transport/sftp/sftp_link.h"

#include <QCoro/QCoroAsyncGenerator>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <sys/stat.h>

namespace mv {
namespace {

const QString kSftpTransportTag = QStringLiteral("sftp");
const QString kSftpNotConnected = QStringLiteral("Not connected");
// Goes into both the making and the reading of resume tokens, so `upload` and `abandon` have to
// pass the same value to find the same partial.
const QString kKind = QStringLiteral("sftp");

// The requests that run on the connection's thread. Made in plain functions:
// GCC 12 mishandles lambdas that capture inside coroutines.

auto connectRequest(sftp::Login login) {
    // Captured by value, here and in the requests below: the closure runs later on another thread,
    // when the caller's arguments may be gone.
    return [login](sftp::Session &session) { session.connect(login); };
}

auto statRequest(QString path) {
    return [path](sftp::Session &session) { return session.stat(path); };
}

auto makeDirectoriesRequest(QString path) {
    return [path](sftp::Session &session) { session.makeDirectories(path); };
}

auto listRequest(QString path) {
    return [path](sftp::Session &session) { return session.list(path); };
}

auto spaceRequest(QString path) {
    return [path](sftp::Session &session) { return session.spaceInfo(path); };
}

auto openRequest(QString path) {
    return [path](sftp::Session &session) { return session.openForReading(path); };
}

auto readRequest(int file) {
    return [file](sftp::Session &session) { return session.read(file); };
}

auto closeFileRequest(int file) {
    return [file](sftp::Session &session) { session.closeFile(file); };
}

// `remote` stays unset when the upload is not a resume, when the server answers the question with
// an error status, or when its attributes carry no size. `upload` then starts at offset 0.
struct Sizes {
    qint64 local = 0;
    std::optional<qint64> remote;
};

// The length of the file to send and, for a resume, what the server holds already
// in the partial.
auto sizesRequest(QString localFile, QString remote, bool resuming) {
    return [localFile, remote, resuming](sftp::Session &session) {
        struct stat st {};
        // Asked inside the request, so a slow disk holds up the connection's thread and not the
        // caller's loop. A file that cannot be read fails the upload before a byte is sent.
        if (::stat(QFile::encodeName(localFile).constData(), &st) != 0)
            throw FileSystemError(QStringLiteral("Could not read the file to send"), localFile, errno);
        Sizes sizes;
        sizes.local = st.st_size;
        if (resuming) {
            try {
                sizes.remote = session.stat(remote).size;
            } catch (const SftpError &) {
                // Nothing there: written from the start.
            }
        }
        return sizes;
    };
}

auto uploadRequest(QString localFile, QString remote, qint64 offset, qint64 total, sftp::Progress progress) {
    return [localFile, remote, offset, total, progress](sftp::Session &session) {
        session.upload(localFile, remote, offset, total, progress);
    };
}

// Names the finished partial `partial` `remote`. Without `replace`, a file under
// the name fails it with EEXIST: asked first, since a server other than OpenSSH
// may replace on a plain rename, and again after a refusal, which version 3 does
// not tell apart from other failures.
auto sftpPlaceRequest(QString partial, QString remote, bool replace) {
    return [partial, remote, replace](sftp::Session &session) {
        // Only a successful `stat` counts as taken. An error status of whatever kind counts as
        // free, and the rename that follows then decides.
        auto taken = [&session, &remote] {
            try {
                session.stat(remote);
                return true;
            } catch (const SftpError &) {
                return false;
            }
        };
        auto nameTaken = [&remote] {
            return FileSystemError(QStringLiteral("%1 is taken").arg(remote), remote, EEXIST);
        };
        if (!replace && taken())
            throw nameTaken();
        try {
            session.rename(partial, remote, replace);
        } catch (const SftpError &) {
            // Tells a name that was taken between the first check and the rename from other
            // refusals. If the name is still free, the server's own error goes on unchanged.
            if (!replace && taken())
                throw nameTaken();
            throw;
        }
    };
}

auto sftpRemoveRequest(QString path) {
    return [path](sftp::Session &session) { session.remove(path); };
}

auto downloadRequest(QString remote, QString localFile, sftp::Progress progress, std::function<bool()> isCancelled,
                     std::function<void(QByteArrayView)> tap) {
    return [remote, localFile, progress, isCancelled, tap](sftp::Session &session) {
        session.download(remote, localFile, progress, isCancelled, tap);
    };
}

// The link is taken by value, so the generator's frame keeps it alive between chunks. An empty
// chunk marks the end and is not passed on. The remote file stays open afterwards: whoever opened
// it closes it, as `verify` does.
QCoro::AsyncGenerator<QByteArray> remoteChunks(std::shared_ptr<sftp::Link> link, int file) {
    for (;;) {
        auto reading = link->run(readRequest(file));
        QByteArray chunk = co_await reading;
        if (chunk.isEmpty())
            break;
        co_yield chunk;
    }
}

// Rethrows the stored exception to sort it by type. `error` must not be null, so callers test
// their `failure` first.
bool isNotConnected(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const StateError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Texts of the Errs, made outside the coroutines.
Err sftpWrapped(const QString &prefix, const std::exception_ptr &error) {
    // A closed connection gets the bare text without the prefix, the same one that calls return
    // when they find no link. The cause is kept in both cases.
    if (isNotConnected(error))
        return Err{kSftpNotConnected, error};
    return Err{prefix + describeError(error), error};
}

Err invalidPath(const QString &path) {
    return Err{QStringLiteral("SFTP upload failed: invalid path %1").arg(printablePath(path))};
}

FileSystemError invalidPathError(const QString &path) {
    return FileSystemError(QStringLiteral("SFTP: invalid path %1").arg(printablePath(path)), path, EINVAL);
}

// Makes the joined folder `joined` with its missing parents, once per connection.
QCoro::Task<Result<void>> makeDirectories(std::shared_ptr<sftp::Link> link, QString joined) {
    if (joined.isEmpty() || link->madeFolders().contains(joined))
        co_return Ok{};
    std::exception_ptr failure;
    try {
        auto making = link->run(makeDirectoriesRequest(joined));
        co_await making;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return sftpWrapped(QStringLiteral("Could not create %1 over SFTP: ").arg(printablePath(joined)), failure);
    link->madeFolders().insert(joined);
    co_return Ok{};
}

// "a/b/c.jpg" gives "a/b". "c.jpg" gives the empty string, which `upload` joins to the base
// folder, so the base itself is made when it is missing.
QString directoryOf(const QString &relative) {
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

// What the target asks for, or why it cannot be asked.
Result<sftp::Login> loginFor(const TransferTarget &target) {
    sftp::Login login;
    login.host = target.host().trimmed();
    // Maps 0 to 22 before the range check below, so an unset port passes while -1 or 70000 is
    // refused.
    login.port = sftpPort(target.port());
    login.username = target.username();
    login.password = target.password();
    login.privateKey = target.privateKey();
    if (login.host.isEmpty())
        return Err{QStringLiteral("SFTP connect failed: no server name")};
    // A name with blanks or commas would not fit one field of the host-key file.
    for (const QChar c : login.host) {
        if (c.isSpace() || c == QLatin1Char(',') || c.category() == QChar::Other_Control)
            return Err{QStringLiteral("SFTP connect failed: invalid server name %1").arg(printablePath(login.host))};
    }
    if (login.port < 1 || login.port > 65535)
        return Err{QStringLiteral("SFTP connect failed: invalid port %1").arg(target.port())};
    return Ok{login};
}

// The empty path names the login's starting folder, which the server calls ".".
QString orDot(QString path) {
    if (path.isEmpty())
        return QStringLiteral(".");
    return path;
}

QString defaultKnownHostsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/known_hosts");
}

std::optional<qint64> freeBytes(const sftp::SpaceInfo &space) {
    // The available blocks are counted in fragments; the block size stands in only when the server
    // gives no fragment size. With a fragment size of 4096 and 1000 blocks available the result is
    // 4096000 bytes.
    const quint64 unit = space.fragmentSize > 0 ? space.fragmentSize : space.blockSize;
    return static_cast<qint64>(unit * space.available);
}

QList<RemoteEntry> sftpEntriesOf(const QList<sftp::DirEntry> &listed) {
    QList<RemoteEntry> entries;
    for (const sftp::DirEntry &entry : listed) {
        // The server lists the folder itself and its parent too. Passing them on would lead a
        // caller that descends into folders round in circles.
        if (entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
            continue;
        RemoteEntry out;
        out.name = entry.name;
        out.isDir = entry.attributes.isDir();
        if (!out.isDir)
            out.size = entry.attributes.size;
        // The protocol counts whole seconds and `Timestamp` takes milliseconds, hence the factor.
        // An entry without times keeps `modified` unset.
        if (entry.attributes.modified)
            out.modified = Timestamp::fromMs(*entry.attributes.modified * 1000);
        entries.append(out);
    }
    return entries;
}

} // namespace

int sftpPort(int port) { return port == 0 ? 22 : port; }

// Opens nothing yet. The default is filled in here so that `knownHostsFile` names the file really
// used, even before the first `connect`.
SftpTransport::SftpTransport(TransferTarget target, SftpOptions options)
    : DirectoryTransport(std::move(target)), m_options(std::move(options)) {
    if (m_options.knownHostsFile.isEmpty())
        m_options.knownHostsFile = defaultKnownHostsFile();
}

// Requests in flight hold the link; they end at once, and the last one to let go
// frees the session and ends the thread.
SftpTransport::~SftpTransport() {
    if (m_link)
        m_link->abandon();
}

// `m_link` is set while the login is still running, so its presence alone is not enough:
// `connected` turns true only at the end of `connect`. Callers keep the returned pointer across
// their waits and do not go back to `m_link`.
std::shared_ptr<sftp::Link> SftpTransport::connectedLink() const {
    if (m_link && m_link->connected())
        return m_link;
    return nullptr;
}

QCoro::Task<Result<void>> SftpTransport::connect() {
    // Empty secrets that could not be read are not the user's: nothing goes out.
    if (target().secretsUnavailable())
        co_return Err{QStringLiteral("The password could not be read from the keyring")};
    // Reconnecting ends the old connection completely before a new session is made.
    if (m_link) {
        QCoro::Task<> closing = close();
        co_await closing;
    }
    const Result<sftp::Login> login = loginFor(target());
    if (login.isErr())
        co_return Err{login.message()};
    auto session = std::make_shared<sftp::Session>(m_options.knownHostsFile, m_options.timeouts);
    auto link = std::make_shared<sftp::Link>(session, m_options.timeouts);
    // Published before the login runs, so that a `close` during the login finds this link and can
    // cut it.
    m_link = link;
    std::exception_ptr failure;
    try {
        auto connecting = link->run(connectRequest(login.value()));
        co_await connecting;
    } catch (...) {
        // A `co_await` is not allowed inside a catch block, so the failure is carried out of it
        // and the link is closed further down. The other coroutines here do the same.
        failure = std::current_exception();
    }
    // While this coroutine waited, a `close` or another `connect` may have taken the link out of
    // `m_link`. A login that succeeded all the same is then treated as a failure, or it would
    // leave a connection nobody owns.
    if (!failure && m_link != link)
        failure = std::make_exception_ptr(StateError(QStringLiteral("the connection was closed")));
    if (failure) {
        // Clears the member only if it still holds this attempt's link; one set by a later
        // `connect` stays.
        if (m_link == link)
            m_link.reset();
        QCoro::Task<> closing = link->close();
        co_await closing;
        co_return Err{QStringLiteral("SFTP connect failed: ") + describeError(failure), failure};
    }
    // Comes last, since from here on `connectedLink` hands the link to other calls.
    link->setConnected();
    co_return Ok{};
}

// Connects, lists the base folder and closes again, whether or not the listing worked. Any
// connection this transport already had is ended by `connect`.
QCoro::Task<Result<QString>> SftpTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    // The base folder as typed, not joined.
    const QString folder = orDot(target().basePath());
    // Unset means the listing failed, which keeps a failure apart from a listing with no names.
    std::optional<qsizetype> count;
    std::exception_ptr failure;
    try {
        const auto link = connectedLink();
        if (!link)
            throw StateError(kSftpNotConnected);
        auto listing = link->run(listRequest(folder));
        const QList<sftp::DirEntry> names = co_await listing;
        count = names.size();
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<> closing = close();
    co_await closing;
    if (!count)
        co_return Err{QStringLiteral("Connected, but %1 is not readable: %2").arg(folder, describeError(failure)),
                      failure};
    co_return Ok{QStringLiteral("Connected. %1 has %2 entries.").arg(folder).arg(*count)};
}

// False also covers a path that is not allowed, a missing connection and every failed request, so
// it does not prove that the file is absent.
QCoro::Task<bool> SftpTransport::exists(QString path) {
    const auto link = connectedLink();
    const std::optional<QString> checked = checkRemotePath(path);
    if (!link || !checked)
        co_return false;
    bool found = false;
    try {
        auto asking = link->run(statRequest(orDot(joinRemotePath(target().basePath(), *checked))));
        co_await asking;
        found = true;
    } catch (...) {
    }
    co_return found;
}

QCoro::Task<Result<void>> SftpTransport::ensureDirectory(QString dir) {
    const auto link = connectedLink();
    if (!link)
        co_return Err{kSftpNotConnected};
    const std::optional<QString> checked = checkRemotePath(dir);
    if (!checked)
        co_return invalidPath(dir);
    // An empty `dir` passes the check and stands for the base folder itself.
    QCoro::Task<Result<void>> making = makeDirectories(link, joinRemotePath(target().basePath(), *checked));
    co_return co_await making;
}

QCoro::Task<Result<QString>> SftpTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const auto link = connectedLink();
    if (!link)
        co_return Err{kSftpNotConnected};
    const std::optional<QString> checked = checkRemotePath(request.path);
    // Unlike `ensureDirectory`, an upload refuses the empty path: it would name the base folder
    // and not a file in it.
    if (!checked || checked->isEmpty())
        co_return invalidPath(request.path);
    // Nothing of this object is touched after the first wait: a transport that goes
    // away cuts its requests, which then end here.
    const QString remote = joinRemotePath(target().basePath(), *checked);
    QCoro::Task<Result<void>> making = makeDirectories(link, joinRemotePath(target().basePath(), directoryOf(*checked)));
    const Result<void> made = co_await making;
    if (made.isErr())
        co_return Err{made.message(), made.cause()};

    // Written under a partial of this upload, then named: a copy cut short never
    // stands under the final name, and a resume appends only to its own partial.
    const RemotePartial partial = remotePartialFor(kKind, *checked, request.resumeToken);
    const QString partialRemote = joinRemotePath(target().basePath(), partial.path);

    std::exception_ptr failure;
    try {
        auto measuring = link->run(sizesRequest(request.file, partialRemote, partial.resumed));
        const Sizes sizes = co_await measuring;
        // The server's bytes are trusted: the copies are verified afterwards.
        qint64 offset = 0;
        // With 1000 local bytes, a partial of 400 resumes at 400. One of 1000 is complete and only
        // needs its name. One of 0 or 1200 leaves the offset at 0, where `Session::upload`
        // truncates it and starts over.
        if (sizes.remote && *sizes.remote > 0 && *sizes.remote < sizes.local)
            offset = *sizes.remote;
        // Complete already: a name that was taken under an earlier upload.
        const bool complete = sizes.remote && *sizes.remote == sizes.local;
        if (offset > 0)
            Log::i(kSftpTransportTag, QStringLiteral("resuming %1 at %2 KiB").arg(remote).arg(offset / 1024));
        // Handed out before the first byte goes, so that a copy cut short at whatever point can be
        // resumed with it.
        QCoro::Task<> keepingToken = handOutResumeToken(request.onResumeToken, partial.token);
        co_await std::move(keepingToken);
        if (complete) {
            // Nothing is sent in this case, so the caller is told once that all bytes are there.
            if (onProgress)
                onProgress(sizes.local, sizes.local);
        } else {
            auto sending =
                link->run(uploadRequest(request.file, partialRemote, offset, sizes.local, sftp::relayTo(onProgress)));
            co_await sending;
        }
        // Runs only once the partial holds the whole file. If the name is taken, the partial and
        // its token both stay, and the next attempt with that token goes straight to this step.
        auto placing = link->run(sftpPlaceRequest(partialRemote, remote, request.replace));
        co_await placing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return sftpWrapped(QStringLiteral("SFTP upload failed: "), failure);
    // The token is withdrawn only after the rename, because from then on no partial exists under
    // it. Every earlier failure returns above and leaves the token valid for a resume.
    QCoro::Task<> droppingToken = handOutResumeToken(request.onResumeToken, std::nullopt);
    co_await std::move(droppingToken);
    Log::d(kSftpTransportTag, QStringLiteral("uploaded ") + remote);
    co_return Ok{remote};
}

// Does its best and no more: without a connection or with a token that is not of this kind it does
// nothing, and a failed removal is only logged.
QCoro::Task<> SftpTransport::abandon(QString resumeToken) {
    const auto link = connectedLink();
    const std::optional<QString> partial = remotePartialOfToken(kKind, resumeToken);
    if (!link || !partial)
        co_return;
    try {
        auto removing = link->run(sftpRemoveRequest(joinRemotePath(target().basePath(), *partial)));
        co_await removing;
    } catch (const std::exception &e) {
        Log::d(kSftpTransportTag, QStringLiteral("partial %1 not removed: %2").arg(*partial, QString::fromUtf8(e.what())));
    }
}

// No value means that this destination cannot tell, because the connection is missing or was
// closed during the check. Other failures are thrown. A size-only check costs one question to the
// server, while the full check reads the whole remote file back.
QCoro::Task<std::optional<VerifyResult>> SftpTransport::verify(QString path, QString, VerifyInput input) {
    const auto link = connectedLink();
    if (!link)
        co_return std::nullopt;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        throw invalidPathError(path);
    const QString remote = orDot(joinRemotePath(target().basePath(), *checked));
    std::optional<VerifyResult> result;
    std::exception_ptr failure;
    try {
        if (input.sizeOnly) {
            auto asking = link->run(statRequest(remote));
            const sftp::Attributes attributes = co_await asking;
            result = verifySize(attributes.size, input);
        } else {
            auto opening = link->run(openRequest(remote));
            const int file = co_await opening;
            // Has its own try block so that the remote file is closed after a failed check too,
            // and does not stay open for the rest of the connection.
            try {
                auto checking = verifyStream(remoteChunks(link, file), input);
                result = co_await checking;
            } catch (...) {
                failure = std::current_exception();
            }
            auto closing = link->run(closeFileRequest(file));
            co_await closing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed under the check: this destination cannot tell now.
    if (failure && isNotConnected(failure))
        co_return std::nullopt;
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// No value means unknown, whether for lack of a connection or because the request failed; the
// reason goes only to the log.
QCoro::Task<std::optional<qint64>> SftpTransport::freeSpace() {
    const auto link = connectedLink();
    if (!link)
        co_return std::nullopt;
    const QString folder = orDot(target().basePath());
    std::optional<qint64> bytes;
    try {
        auto asking = link->run(spaceRequest(folder));
        const sftp::SpaceInfo space = co_await asking;
        bytes = freeBytes(space);
    } catch (const std::exception &e) {
        Log::d(kSftpTransportTag, QStringLiteral("free space unknown: %1").arg(QString::fromUtf8(e.what())));
    }
    co_return bytes;
}

QCoro::Task<> SftpTransport::close() {
    // A second close waits for the first one's link.
    std::shared_ptr<sftp::Link> link = m_link ? std::exchange(m_link, nullptr) : m_closing.lock();
    if (!link)
        co_return;
    m_closing = link;
    QCoro::Task<> closing = link->close();
    co_await closing;
}

// Throws where the upload side returns an `Err`, since the results of `list` and `download` have
// no place for one. The caller gets a link of its own to hold for the whole call.
std::pair<std::shared_ptr<sftp::Link>, QString> SftpTransport::readerCall(const QString &path) const {
    auto link = connectedLink();
    if (!link)
        throw StateError(kSftpNotConnected);
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        throw invalidPathError(path);
    return {std::move(link), orDot(joinRemotePath(target().basePath(), *checked))};
}

QCoro::Task<QList<RemoteEntry>> SftpTransport::list(QString path) {
    const auto call = readerCall(path);
    // Not caught here: a failure of the request reaches whoever awaits the list. The same holds
    // for `download`.
    auto listing = call.first->run(listRequest(call.second));
    const QList<sftp::DirEntry> listed = co_await listing;
    co_return sftpEntriesOf(listed);
}

QCoro::Task<> SftpTransport::download(QString path, QString file, ProgressCallback onProgress,
                                      std::function<bool()> isCancelled, std::function<void(QByteArrayView)> tap) {
    const auto call = readerCall(path);
    // Only the progress callback is relayed to the caller's thread. `isCancelled` and `tap` go
    // through as they are and are called directly from the copy.
    auto copying = call.first->run(downloadRequest(call.second, file, sftp::relayTo(onProgress), isCancelled, tap));
    co_await copying;
}

} // namespace mv
