/*
 * Offers FTP connecting, uploading, downloading, listing and verifying as coroutines, with the
 * blocking session calls run on a pool of one thread. An operation copies the shared connection,
 * waits for the mutex and then tests `closed`, since a close may have come while it waited.
 * Uploads are stored under a partial name and renamed once complete. close does not wait for the
 * mutex: it marks the connection closed and aborts the session, so the running request ends and
 * frees the thread for the session's shutdown.
 */
#include "app/services/transport/ftp/ftp_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/transport/ftp/ftp_listing.h"
#include "app/services/transport/ftp/ftp_paths.h"
#include "app/services/transport/ftp/progress_relay.h"
#include "app/services/transport/remote_partial.h"
#include "app/services/transport/remote_path.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

const QString kFtpTransportTag = QStringLiteral("ftp");
const QString kNotConnected = QStringLiteral("Not connected");
const QString kNoSuchFolder = QStringLiteral("No such folder on the FTP server");

using ftp::Outcome;
using ftp::Walk;

// The folder of a read was refused. Callers of download see the file-system error;
// verify turns it into a failed size check.
class FolderMissing : public FileSystemError {
public:
    explicit FolderMissing(const QString &folder) : FileSystemError(kNoSuchFolder, folder, ENOENT) {}
};

// The transport was closed while the operation waited or ran. Download passes it
// on; verify answers that it cannot check now.
class ConnectionClosed : public StateError {
public:
    ConnectionClosed() : StateError(kNotConnected) {}
};

bool wasClosed(const Outcome &outcome) { return outcome.code == CURLE_ABORTED_BY_CALLBACK; }

// The message shown carries the prefix, while the attached cause holds the bare error text.
Err wrapped(const QString &prefix, const QString &error) {
    return Err{prefix + error, std::make_exception_ptr(FtpError(error))};
}

// Picks the text by libcurl's code. For a refused login and for missing TLS the message is fixed
// and libcurl's own words go only into the cause.
Err connectError(const Outcome &outcome) {
    switch (outcome.code) {
    case CURLE_LOGIN_DENIED:
        return Err{QStringLiteral("FTP server refused the connection"), std::make_exception_ptr(FtpError(outcome.error))};
    case CURLE_PEER_FAILED_VERIFICATION:
        return wrapped(QStringLiteral("FTP connect failed: the server's certificate could not be verified: "),
                       outcome.error);
    case CURLE_USE_SSL_FAILED:
        return Err{QStringLiteral("FTP connect failed: the server doesn't offer TLS"),
                   std::make_exception_ptr(FtpError(outcome.error))};
    default:
        return wrapped(QStringLiteral("FTP connect failed: "), outcome.error);
    }
}

// The last reply line of a refusal (4xx, 5xx), else libcurl's description.
QString failureText(const Outcome &outcome, const QList<QByteArray> &replies) {
    // Goes back from the newest line past empty ones and judges the first that has text. "550 No
    // such file" is returned as it stands, whereas a last line of "226 Done" ends the search and
    // leaves libcurl's description.
    for (auto it = replies.crbegin(); it != replies.crend(); ++it) {
        if (it->size() >= 3 && (it->at(0) == '4' || it->at(0) == '5'))
            return QString::fromUtf8(*it);
        if (!it->isEmpty())
            break;
    }
    return outcome.error;
}

// The folder in a 257 reply: `257 "<folder>" comment`, a doubled quote standing for one.
std::optional<QString> workingFolder(const QList<QByteArray> &replies) {
    // The newest 257 line counts, since login replies may stand before it. For 257 "/a""b" ok the
    // doubled quote adds one quote and the next single one ends the name, giving /a"b. A name
    // without quotes is taken to the end of the line, and a quote that is never closed gives none.
    for (auto it = replies.crbegin(); it != replies.crend(); ++it) {
        if (!it->startsWith("257"))
            continue;
        const QString text = QString::fromUtf8(it->mid(4));
        if (!text.startsWith(QLatin1Char('"')))
            return text.trimmed();
        QString folder;
        for (qsizetype i = 1; i < text.size(); ++i) {
            if (text[i] != QLatin1Char('"')) {
                folder.append(text[i]);
            } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                folder.append(QLatin1Char('"'));
                ++i;
            } else {
                return folder;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// A file descriptor closed when the last holder lets go.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

// With `error` at 0 the file is open and `size` holds its length. Otherwise `error` is an errno
// value and the size stays 0.
struct SourceFile {
    std::shared_ptr<OpenFile> file;
    qint64 size = 0;
    int error = 0;
};

SourceFile openSource(const QString &path) {
    SourceFile source;
    source.file = std::make_shared<OpenFile>();
    source.file->fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // fstat is asked only after a successful open, and errno is taken before another call can
    // change it. A folder needs its own test because opening one for reading succeeds.
    if (source.file->fd < 0 || ::fstat(source.file->fd, &st) != 0)
        source.error = errno;
    else if (S_ISDIR(st.st_mode))
        source.error = EISDIR;
    else
        source.size = st.st_size;
    return source;
}

// Builds an exception without throwing it, just to get its text for an errno value.
QString ftpOsText(int code) { return FileSystemError(QString(), QString(), code).osMessage(); }

// "a/b.jpg" gives "a". Both "b.jpg" and "/b.jpg" give an empty string, which callers join to the
// base and so read as the base folder itself.
QString folderOf(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QString();
    return path.left(slash);
}

// `path` checked for the reader and verify, which throw where the writers answer Err.
QString checkedOrThrow(const QString &path, bool folder) {
    const std::optional<QString> checked = checkRemotePath(path);
    // An empty path means the base folder, which can be listed but is no file to read or verify.
    if (!checked || (!folder && checked->isEmpty()))
        throw FileSystemError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path, EINVAL);
    return *checked;
}

// The outcome of a placing whose name another file holds.
constexpr CURLcode kFtpNameTaken = CURLE_REMOTE_FILE_EXISTS;

// A failed request leaves the size at -1 and so counts as no file, just like a server that gives
// no size. An empty file has size 0 and is found.
bool ftpHoldsFile(ftp::Session &session, const QByteArray &url) {
    qint64 size = -1;
    session.head(url, Walk::none, &size);
    return size >= 0;
}

// Names the finished partial `from` `to` (absolute paths) with RNFR and RNTO.
// Without `replace`, a file under `to` (asked first with SIZE, since a rename
// replaces on most servers, and again after a refusal) answers kFtpNameTaken. With it,
// a server that refuses to rename over a file has that file deleted first.
Outcome ftpPlacePartial(ftp::Session &session, const QByteArray &toUrl, const QByteArray &from, const QByteArray &to,
                     bool replace) {
    Outcome taken;
    taken.code = kFtpNameTaken;
    if (!replace && ftpHoldsFile(session, toUrl))
        return taken;
    QList<QByteArray> replies;
    // Both commands go in one request, because RNTO is only valid directly after an accepted RNFR.
    Outcome outcome = session.commands({"RNFR " + from, "RNTO " + to}, &replies);
    if (outcome.ok() || outcome.code == CURLE_ABORTED_BY_CALLBACK)
        return outcome;
    // Another client may have taken the name between the first question and the rename, so the
    // refusal is checked once more before it is reported as it came.
    if (!replace)
        return ftpHoldsFile(session, toUrl) ? taken : outcome;
    // If no file is found under the name, the refusal had another reason, and nothing is deleted.
    if (!ftpHoldsFile(session, toUrl))
        return outcome;
    replies.clear();
    // The result of DELE is not looked at: if it was refused, the second rename decides the
    // outcome. From the deletion until that rename succeeds, nothing stands under the final name.
    session.commands({"DELE " + to}, &replies);
    replies.clear();
    return session.commands({"RNFR " + from, "RNTO " + to}, &replies);
}

// The sink shares ownership of the relay, so the relay lives at least as long as a session call
// that reports to it.
ftp::ProgressSink sinkFor(const std::shared_ptr<ftp::ProgressRelay> &relay) {
    return [relay](qint64 done, qint64 total) { relay->post(done, total); };
}

} // namespace

FtpTransport::FtpTransport(TransferTarget target, Options options)
    : DirectoryTransport(std::move(target)), m_options(std::move(options)) {
    // One thread makes the requests run one after another, as a session requires. The expiry of -1
    // keeps that thread alive while idle.
    m_thread.setMaxThreadCount(1);
    m_thread.setExpiryTimeout(-1);
}

// The abort comes first, so that a running request ends soon. The shutdown is queued behind it on
// the same thread, and waiting for both means that no pool work outlives the transport.
FtpTransport::~FtpTransport() {
    if (auto connection = std::exchange(m_connection, nullptr)) {
        connection->closed = true;
        auto session = connection->session;
        session->abort();
        m_thread.start([session] { session->shutdown(); });
    }
    m_thread.waitForDone();
}

// Going through the pool puts the shutdown after any request still running, so the handles are not
// freed under it. The session is passed by value to stay alive across the wait.
QCoro::Task<> FtpTransport::endSession(std::shared_ptr<ftp::Session> session) {
    QCoro::Task<> ending = runInPool(m_thread, [session] { session->shutdown(); });
    co_await ending;
}

QCoro::Task<Result<void>> FtpTransport::connect() {
    auto locking = m_mutex.lock();
    // A connect waits for the operation in progress before it replaces the connection that
    // operation uses.
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<Result<void>> connecting = connectLocked();
    Result<void> result = co_await connecting;
    co_return result;
}

// Runs with the mutex held. It ends the old connection first, then checks the target's settings
// before anything is sent, so a bad setting leaves the transport unconnected.
QCoro::Task<Result<void>> FtpTransport::connectLocked() {
    // The member is emptied before the first wait, so a close in the meantime has nothing left to
    // end a second time.
    if (auto old = std::exchange(m_connection, nullptr)) {
        old->closed = true;
        old->session->abort();
        QCoro::Task<> ending = endSession(old->session);
        co_await ending;
    }
    const TransferTarget &t = target();
    // An empty password would go out as the user's.
    if (t.secretsUnavailable())
        co_return Err{QStringLiteral("The password could not be read from the keyring")};
    // libcurl 7.87/7.88 leaves an empty file when a TLS data connection is active.
    if (t.useTls() && !t.passiveFtp())
        co_return Err{QStringLiteral(
            "FTP connect failed: active mode can’t be used with TLS on this system; turn on passive mode")};
    if (t.host().trimmed().isEmpty())
        co_return Err{QStringLiteral("FTP connect failed: no server address")};
    const std::optional<QByteArray> server = ftp::serverUrl(t.host(), t.port());
    if (!server)
        co_return Err{QStringLiteral("FTP connect failed: invalid server address %1 port %2")
                          .arg(printablePath(t.host()))
                          .arg(t.port())};
    const std::optional<QString> base = checkRemotePath(t.basePath());
    if (!base)
        co_return Err{QStringLiteral("FTP connect failed: invalid base folder %1").arg(printablePath(t.basePath()))};

    ftp::SessionSettings settings;
    settings.serverUrl = *server;
    settings.username = t.username().toUtf8();
    settings.password = t.password().toUtf8();
    settings.tls = t.useTls();
    settings.passive = t.passiveFtp();
    settings.caFile = m_options.extraCaFile;
    settings.timeouts = m_options.timeouts;
    auto connection = std::make_shared<Connection>();
    connection->session = std::make_shared<ftp::Session>(std::move(settings));
    connection->serverUrl = *server;
    connection->base = *base;
    // Made known before the login, so that close can find this connection and abort a login that
    // hangs.
    m_connection = connection;

    const auto session = connection->session;
    const QByteArray url = *server;
    // The URL is the server's alone, so this only connects and logs in. The base folder is not
    // visited, and one that is missing shows up in a later operation.
    QCoro::Task<Outcome> loggingIn = runInPool(m_thread, [session, url] { return session->head(url, Walk::cwd); });
    const Outcome outcome = co_await loggingIn;
    if (outcome.ok())
        co_return Ok{};
    // A close during the login may already have emptied the member, so it is reset only while it
    // still holds this connection.
    if (m_connection == connection)
        m_connection.reset();
    // Operations that copied this connection and wait for the mutex find it closed when their turn
    // comes.
    connection->closed = true;
    session->abort(); // no goodbye to a server that may not answer
    QCoro::Task<> ending = endSession(session);
    co_await ending;
    co_return connectError(outcome);
}

// Connects, asks for the working folder and closes again, whatever the result. A connection made
// before is replaced by the connect and is gone afterwards.
QCoro::Task<Result<QString>> FtpTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr()) {
        QCoro::Task<> closing = close();
        co_await closing;
        co_return Err{connected.message(), connected.cause()};
    }
    // Kept outside the block, so the answer survives while the lock is given back before the
    // connection is closed.
    std::optional<Result<QString>> answer;
    {
        auto locking = m_mutex.lock();
        AsyncMutex::Guard guard = co_await locking;
        const auto connection = m_connection;
        if (!connection || connection->closed) {
            answer = Err{kNotConnected};
        } else {
            const auto session = connection->session;
            // Shared with the pool function, which fills the list on its own thread, so the list
            // lives as long as either side needs it.
            auto replies = std::make_shared<QList<QByteArray>>();
            QCoro::Task<Outcome> asking =
                runInPool(m_thread, [session, replies] { return session->command("PWD", replies.get()); });
            const Outcome outcome = co_await asking;
            const std::optional<QString> folder = workingFolder(*replies);
            if (outcome.ok() && folder) {
                answer = Ok{QStringLiteral("Connected. Working directory: %1").arg(*folder)};
            } else {
                QString error = failureText(outcome, *replies);
                // An accepted PWD without a readable 257 line leaves no error text, so one is
                // supplied.
                if (outcome.ok())
                    error = QStringLiteral("unreadable reply");
                answer = wrapped(QStringLiteral("Connected, but could not read the directory: "), error);
            }
        }
    }
    QCoro::Task<> closing = close();
    co_await closing;
    Result<QString> result = std::move(*answer);
    co_return result;
}

QCoro::Task<bool> FtpTransport::exists(QString path) {
    // Copied before waiting for the mutex: the question belongs to the connection of the moment of
    // the call. If a reconnect happens meanwhile, this copy is marked closed and the answer is
    // false.
    const auto connection = m_connection;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!connection || !checked || checked->isEmpty())
        co_return false;
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        co_return false;
    const auto session = connection->session;
    const QByteArray url = ftp::pathUrl(connection->serverUrl, ftp::absolutePath(connection->base, *checked), false);
    // The absolute path in the SIZE command: the answer does not depend on the
    // working folder.
    QCoro::Task<qint64> asking = runInPool(m_thread, [session, url] {
        qint64 size = -1;
        session->head(url, Walk::none, &size);
        return size;
    });
    const qint64 size = co_await asking;
    // False also covers a lost connection, an invalid path and a server that gives no size, so it
    // does not prove that the name is free.
    co_return size >= 0;
}

QCoro::Task<Result<void>> FtpTransport::ensureDirectory(QString dir) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kNotConnected};
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        co_return Err{kNotConnected};
    QCoro::Task<Result<void>> making = ensureDirectoryLocked(connection, std::move(dir));
    Result<void> result = co_await making;
    co_return result;
}

// Takes no lock itself: the caller holds the mutex, as upload does for its whole run.
QCoro::Task<Result<void>> FtpTransport::ensureDirectoryLocked(ConnectionPtr connection, QString dir) {
    const std::optional<QString> checked = checkRemotePath(dir);
    if (!checked)
        co_return Err{QStringLiteral("Could not create %1 on the FTP server: invalid path").arg(printablePath(dir))};
    const QString joined = joinRemotePath(connection->base, *checked);
    // With neither base nor folder there is nothing to make. A folder handled earlier on this
    // connection is skipped, which saves a walk for later files going to the same place.
    if (joined.isEmpty() || connection->foldersMade.contains(joined))
        co_return Ok{};
    const auto session = connection->session;
    const QByteArray url = ftp::pathUrl(connection->serverUrl, ftp::absolutePath(connection->base, *checked), true);
    // libcurl's walk: CWD "/", then each folder, making it when the CWD is refused.
    QCoro::Task<Outcome> walking = runInPool(m_thread, [session, url] { return session->head(url, Walk::create); });
    const Outcome outcome = co_await walking;
    // Tested before the result is remembered, as an aborted walk says nothing about the folder.
    if (wasClosed(outcome) || connection->closed)
        co_return Err{kNotConnected};
    // Refusals are left to the upload, whose CWD then fails with its own message.
    if (outcome.ok() || outcome.code == CURLE_REMOTE_ACCESS_DENIED) {
        connection->foldersMade.insert(joined);
        co_return Ok{};
    }
    // Other failures are not remembered, so the next upload walks the folders again.
    co_return wrapped(QStringLiteral("Could not create %1 on the FTP server: ").arg(joined), outcome.error);
}

QCoro::Task<Result<QString>> FtpTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kNotConnected};
    // Checked before waiting for the mutex, so an invalid path fails at once instead of after the
    // operations ahead of it.
    const std::optional<QString> checked = checkRemotePath(request.path);
    if (!checked || checked->isEmpty())
        co_return Err{QStringLiteral("FTP upload failed: invalid path %1").arg(printablePath(request.path))};
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        co_return Err{kNotConnected};
    QCoro::Task<Result<QString>> uploading =
        uploadLocked(connection, std::move(request), *checked, std::move(onProgress));
    Result<QString> result = co_await uploading;
    co_return result;
}

// Needs the mutex held. The order matters: folder, source file, size of an earlier partial, resume
// token, store, rename. The token is withdrawn only after the rename, so a failure between leaves
// the caller able to resume.
QCoro::Task<Result<QString>> FtpTransport::uploadLocked(ConnectionPtr connection, UploadRequest request,
                                                        QString path, ProgressCallback onProgress) {
    const QString directory = folderOf(path);
    QCoro::Task<Result<void>> making = ensureDirectoryLocked(connection, directory);
    const Result<void> made = co_await making;
    if (made.isErr())
        co_return Err{made.message(), made.cause()};

    const auto session = connection->session;
    const QString file = request.file;
    // Opened on the pool thread, as a slow disk would otherwise hold up the calling thread.
    QCoro::Task<SourceFile> opening = runInPool(m_thread, [file] { return openSource(file); });
    const SourceFile source = co_await opening;
    if (source.error != 0)
        co_return Err{QStringLiteral("FTP upload failed: could not read %1: %2").arg(file, ftpOsText(source.error))};
    if (connection->closed)
        co_return Err{kNotConnected};

    // Written under a partial of this upload, then named: a copy cut short never
    // stands under the final name, and a resume appends only to its own partial.
    const RemotePartial partial = remotePartialFor(QStringLiteral("ftp"), path, request.resumeToken);
    const QString partialAbsolute = ftp::absolutePath(connection->base, partial.path);
    const QString absolute = ftp::absolutePath(connection->base, path);
    const QByteArray url = ftp::pathUrl(connection->serverUrl, partialAbsolute, false);
    const QByteArray finalUrl = ftp::pathUrl(connection->serverUrl, absolute, false);
    const qint64 total = source.size;
    qint64 offset = 0;
    bool complete = false;
    if (partial.resumed) {
        QCoro::Task<qint64> asking = runInPool(m_thread, [session, url] {
            qint64 size = -1;
            session->head(url, Walk::none, &size);
            return size;
        });
        // For a file of 1000 bytes, a partial of 400 gives offset 400 and one of 1000 needs only
        // its rename. One of 1500, or a size of -1, leaves offset 0 and the store starts over.
        const qint64 remote = co_await asking;
        // A partial larger than ours is stored anew; one as large was finished by an
        // upload whose name was taken.
        if (remote > 0 && remote < total)
            offset = remote;
        complete = remote == total;
    }
    // Handed out before the first byte is sent, so an upload cut short at any point can be resumed
    // by its token.
    QCoro::Task<> keepingToken = handOutResumeToken(request.onResumeToken, partial.token);
    co_await std::move(keepingToken);
    if (offset > 0)
        Log::i(kFtpTransportTag, QStringLiteral("resuming %1 at %2 KiB").arg(request.path, QString::number(offset / 1024)));

    Outcome outcome;
    // Nothing is sent for a finished partial, so the full count is reported here in place of the
    // store's own progress.
    if (complete) {
        if (onProgress)
            onProgress(total, total);
    } else {
        const auto relay = ftp::ProgressRelay::make(std::move(onProgress), detail::threadResumeContext());
        const ftp::ProgressSink sink = sinkFor(relay);
        // The pool function holds the file too, so the descriptor stays open and its number is not
        // reused while the store reads from it.
        const auto opened = source.file;
        QCoro::Task<Outcome> storing = runInPool(m_thread, [session, url, opened, offset, total, relay, sink] {
            // The retry has to put the file position back itself, since the first try may have
            // moved it and libcurl does not seek for offset 0.
            Outcome outcome = session->store(url, opened->fd, offset, total, sink);
            // APPE refused: the whole file from its start, in the same call.
            if (offset > 0 && outcome.code == CURLE_UPLOAD_FAILED && ::lseek(opened->fd, 0, SEEK_SET) == 0)
                outcome = session->store(url, opened->fd, 0, total, sink);
            // Called after the last try, so that a store begun again still reports through the
            // same relay.
            relay->finish();
            return outcome;
        });
        outcome = co_await storing;
    }

    // A close wins even over a store that has just finished: the file then stays under its partial
    // name.
    if (wasClosed(outcome) || connection->closed)
        co_return Err{kNotConnected};
    if (outcome.ok()) {
        // The rename goes out as raw commands, which take the path as plain UTF-8, while the store
        // used the percent-encoded URL.
        const QByteArray from = partialAbsolute.toUtf8();
        const QByteArray to = absolute.toUtf8();
        const bool replace = request.replace;
        QCoro::Task<Outcome> placing = runInPool(
            m_thread, [session, finalUrl, from, to, replace] { return ftpPlacePartial(*session, finalUrl, from, to, replace); });
        const Outcome placed = co_await placing;
        if (wasClosed(placed) || connection->closed)
            co_return Err{kNotConnected};
        // The partial and its token are both kept here. A later try with that token and the same
        // source size finds the partial complete and only has to name it.
        if (placed.code == kFtpNameTaken)
            co_return Err{QStringLiteral("FTP upload failed: %1 is taken").arg(absolute),
                          std::make_exception_ptr(FileSystemError(QStringLiteral("The name is taken"), absolute, EEXIST))};
        if (!placed.ok())
            co_return wrapped(QStringLiteral("FTP upload failed: could not name %1: ").arg(absolute), placed.error);
        // An empty token tells the caller that there is nothing left to resume, which is true only
        // once the partial has its final name.
        QCoro::Task<> droppingToken = handOutResumeToken(request.onResumeToken, std::nullopt);
        co_await std::move(droppingToken);
        const QString joined = joinRemotePath(connection->base, path);
        Log::d(kFtpTransportTag, QStringLiteral("uploaded ") + joined);
        co_return Ok{joined};
    }
    if (outcome.localErrno != 0)
        co_return Err{QStringLiteral("FTP upload failed: could not read %1: %2").arg(file, ftpOsText(outcome.localErrno))};
    // This is the CWD refusal that ensureDirectoryLocked passed over, so the message names the
    // folder, not the file.
    if (outcome.code == CURLE_REMOTE_ACCESS_DENIED)
        co_return Err{QStringLiteral("FTP server wouldn’t open %1").arg(ftp::absolutePath(connection->base, directory))};
    if (outcome.code == CURLE_UPLOAD_FAILED)
        co_return Err{QStringLiteral("FTP upload was rejected"), std::make_exception_ptr(FtpError(outcome.error))};
    co_return wrapped(QStringLiteral("FTP upload failed: "), outcome.error);
}

// Tries once to delete the partial that a token stands for. Without a connection or with a token
// that names no partial nothing is sent, and a refusal is only logged, so callers cannot rely on
// the partial being gone.
QCoro::Task<> FtpTransport::abandon(QString resumeToken) {
    const auto connection = m_connection;
    const std::optional<QString> partial = remotePartialOfToken(QStringLiteral("ftp"), resumeToken);
    if (!connection || !partial)
        co_return;
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        co_return;
    const auto session = connection->session;
    const QByteArray line = "DELE " + ftp::absolutePath(connection->base, *partial).toUtf8();
    QCoro::Task<Outcome> removing = runInPool(m_thread, [session, line] {
        QList<QByteArray> replies;
        return session->command(line, &replies);
    });
    const Outcome removed = co_await removing;
    if (!removed.ok())
        Log::d(kFtpTransportTag, QStringLiteral("partial %1 not removed: %2").arg(*partial, removed.error));
}

// Needs the mutex held. Only a refused CWD answers true: a timeout or other failure gives false,
// so the caller keeps the error it already had. A close throws instead of answering.
QCoro::Task<bool> FtpTransport::folderRefused(ConnectionPtr connection, QString folder) {
    const auto session = connection->session;
    const QByteArray server = connection->serverUrl;
    const QByteArray url = ftp::pathUrl(server, folder, true);
    // libcurl skips the CWDs into the folder it believes it is in; a request for
    // the login folder first makes the walk real.
    QCoro::Task<Outcome> probing = runInPool(m_thread, [session, server, url] {
        session->head(server, Walk::cwd);
        return session->head(url, Walk::cwd);
    });
    const Outcome outcome = co_await probing;
    if (wasClosed(outcome) || connection->closed)
        throw ConnectionClosed();
    co_return outcome.code == CURLE_REMOTE_ACCESS_DENIED;
}

// Shared by download and the read-back of verify, which both hold the mutex already. `refusal` is
// the message used when the server will not give the file although its folder is there.
QCoro::Task<> FtpTransport::retrieve(ConnectionPtr connection, QString path, QString file, ProgressCallback onProgress,
                                     QString refusal) {
    const QString folder = ftp::absolutePath(connection->base, folderOf(path));
    const QByteArray url =
        ftp::pathUrl(connection->serverUrl, ftp::absolutePath(connection->base, path), false);
    const auto session = connection->session;
    const auto relay = ftp::ProgressRelay::make(std::move(onProgress), detail::threadResumeContext());
    const ftp::ProgressSink sink = sinkFor(relay);
    QCoro::Task<Outcome> fetching = runInPool(m_thread, [session, url, file, relay, sink] {
        // The local file is created or emptied before the server is asked, so a failed retrieval
        // leaves an empty or partial file behind for the caller to deal with.
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            throw FileSystemError(QStringLiteral("Could not write the file"), file, errno);
        Outcome outcome = session->retrieve(url, fd, sink);
        relay->finish();
        // close can be the first to report that data did not reach the disk. An error from an
        // earlier write is the cause and is not replaced.
        if (::close(fd) != 0 && outcome.localErrno == 0)
            outcome.localErrno = errno;
        return outcome;
    });
    const Outcome outcome = co_await fetching;
    if (wasClosed(outcome) || connection->closed)
        throw ConnectionClosed();
    // Tested before success, because an error from closing the file comes with a transfer that
    // libcurl counts as good.
    if (outcome.localErrno != 0)
        throw FileSystemError(QStringLiteral("Could not write the file"), file, outcome.localErrno);
    if (outcome.ok())
        co_return;
    if (outcome.code == CURLE_REMOTE_ACCESS_DENIED)
        throw FolderMissing(folder);
    // Here libcurl may have skipped the walk because it believed it was in the folder already, so
    // a missing folder can look like a missing file. The probe tells the two apart.
    if (outcome.code == CURLE_REMOTE_FILE_NOT_FOUND || outcome.code == CURLE_FTP_COULDNT_RETR_FILE) {
        // The folder may have gone since the connection was last in it.
        QCoro::Task<bool> probing = folderRefused(connection, folder);
        if (co_await probing)
            throw FolderMissing(folder);
        throw FileSystemError(refusal, path, 0, QString(), FileSystemError::Kind::Other);
    }
    throw FtpError(QStringLiteral("FTP download failed: ") + outcome.error);
}

// No value means that nothing could be checked, because there is no connection or it was closed. A
// missing folder is passed to verifySize as no size, a missing file as -1.
QCoro::Task<std::optional<VerifyResult>> FtpTransport::verify(QString path, QString, VerifyInput input) {
    const auto connection = m_connection;
    if (!connection)
        co_return std::nullopt;
    const QString checked = checkedOrThrow(path, false);
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        co_return std::nullopt;
    const QString folder = ftp::absolutePath(connection->base, folderOf(checked));

    if (input.sizeOnly) {
        const auto session = connection->session;
        const QByteArray url =
            ftp::pathUrl(connection->serverUrl, ftp::absolutePath(connection->base, checked), false);
        struct Found {
            Outcome outcome;
            qint64 size = -1;
        };
        QCoro::Task<Found> asking = runInPool(m_thread, [session, url] {
            Found found;
            // Walks with CWD, unlike exists, because a refused folder then has a code of its own,
            // apart from that of a missing file.
            found.outcome = session->head(url, Walk::cwd, &found.size);
            return found;
        });
        const Found found = co_await asking;
        if (wasClosed(found.outcome) || connection->closed)
            co_return std::nullopt;
        if (found.outcome.code == CURLE_REMOTE_ACCESS_DENIED)
            co_return verifySize(std::nullopt, input);
        if (found.outcome.ok())
            co_return verifySize(found.size, input);
        // Anything other than a missing file is a failure of the request and says nothing about
        // the file, so it is thrown instead of being judged as a size.
        if (found.outcome.code != CURLE_REMOTE_FILE_NOT_FOUND)
            throw FtpError(QStringLiteral("FTP request failed: ") + found.outcome.error);
        QCoro::Task<bool> probing = folderRefused(connection, folder);
        const bool gone = co_await probing;
        if (gone)
            co_return verifySize(std::nullopt, input);
        co_return verifySize(-1, input);
    }

    const QString relative = checked;
    // Calls retrieve directly, because download would ask for the mutex that is already held here.
    // The connection is captured as well, so the read-back stays on the one tested above.
    DownloadFunction readBack = [this, connection, relative](QString file) {
        return retrieve(connection, relative, std::move(file), {},
                        QStringLiteral("The FTP server refused the read-back"));
    };
    std::optional<VerifyResult> result;
    bool folderGone = false;
    bool closed = false;
    // Only a missing folder and a close are turned into answers. Other errors, such as a refused
    // read-back or a full disk, go on to the caller.
    try {
        QCoro::Task<VerifyResult> checking = verifyViaTempFile(std::move(readBack), input);
        result = co_await checking;
    } catch (const FolderMissing &) {
        folderGone = true;
    } catch (const ConnectionClosed &) {
        closed = true;
    }
    if (closed)
        co_return std::nullopt;
    if (folderGone)
        co_return verifySize(std::nullopt, input);
    co_return result;
}

// Works without the mutex, which a running operation may hold for a long time. Taking the
// connection out first makes a second close return at once.
QCoro::Task<> FtpTransport::close() {
    const auto connection = std::exchange(m_connection, nullptr);
    if (!connection)
        co_return;
    // Set before the abort, so an operation that resumes from its ended request already finds the
    // connection closed.
    connection->closed = true;
    connection->foldersMade.clear();
    connection->session->abort();
    // Returns only after the pool thread has freed the session's handles, behind any request that
    // was still running.
    QCoro::Task<> ending = endSession(connection->session);
    co_await ending;
}

// Tries MLSD first and falls back to LIST for servers that do not know it. Failures are thrown, so
// an empty list means that no entries were read from a listing that succeeded.
QCoro::Task<QList<RemoteEntry>> FtpTransport::list(QString path) {
    const auto connection = m_connection;
    if (!connection)
        throw StateError(kNotConnected);
    const QString checked = checkedOrThrow(path, true);
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        throw ConnectionClosed();
    const QString folder = ftp::absolutePath(connection->base, checked);
    const QByteArray server = connection->serverUrl;
    const QByteArray url = ftp::pathUrl(server, folder, true);
    const auto session = connection->session;
    // Copied for the pool function, so that the connection's own field is read and changed only by
    // the coroutine.
    const bool listOnly = connection->listOnly;
    struct Listed {
        Outcome outcome;
        QByteArray text;
        bool machine = true;
    };
    QCoro::Task<Listed> listing = runInPool(m_thread, [session, server, url, listOnly] {
        Listed listed;
        // A request for the login folder first, so that the walk into the folder
        // is made even when the connection was last there: the folder may be gone.
        session->head(server, Walk::cwd);
        listed.machine = !listOnly;
        if (listed.machine) {
            listed.outcome = session->listing(url, "MLSD", &listed.text);
            // Reply 500 or 502 means that the command is unknown or not implemented, so LIST is
            // worth a try. Another refusal, such as 550, concerns the folder and is kept. The text
            // is cleared because listing appends.
            if (listed.outcome.code == CURLE_FTP_COULDNT_RETR_FILE &&
                (listed.outcome.reply == 500 || listed.outcome.reply == 502)) {
                listed.machine = false;
                listed.text.clear();
            }
        }
        if (!listed.machine)
            listed.outcome = session->listing(url, "LIST", &listed.text);
        return listed;
    });
    const Listed listed = co_await listing;
    if (wasClosed(listed.outcome) || connection->closed)
        throw ConnectionClosed();
    // Remembered for the life of the connection, so later listings go straight to LIST without
    // another refused MLSD.
    if (!listed.machine)
        connection->listOnly = true;
    if (listed.outcome.code == CURLE_REMOTE_ACCESS_DENIED)
        throw FolderMissing(folder);
    if (!listed.outcome.ok()) {
        // A last reply of 400 or above is the server's own refusal and becomes a file-system
        // error. Below that, the fault lay in the connection or the transfer.
        if (listed.outcome.reply >= 400)
            throw FileSystemError(QStringLiteral("The FTP server refused the listing"), folder, EACCES);
        throw FtpError(QStringLiteral("FTP listing failed: ") + listed.outcome.error);
    }
    // The flag tells the parser which of the two formats came back.
    QList<RemoteEntry> entries = ftp::parseListing(listed.text, listed.machine, Timestamp::now());
    co_return entries;
}

QCoro::Task<> FtpTransport::download(QString path, QString file, ProgressCallback onProgress,
                                     std::function<bool()> isCancelled, std::function<void(QByteArrayView)>) {
    const auto connection = m_connection;
    if (!connection)
        throw StateError(kNotConnected);
    const QString checked = checkedOrThrow(path, false);
    auto locking = m_mutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (connection->closed)
        throw ConnectionClosed();
    // Held back instead of thrown at once, so a cancelled download is reported as cancelled even
    // if the retrieval failed as well.
    std::exception_ptr failure;
    try {
        QCoro::Task<> fetching = retrieve(connection, checked, file, std::move(onProgress),
                                          QStringLiteral("The FTP server refused the download"));
        co_await fetching;
    } catch (const ConnectionClosed &) {
        // A close passes straight on, before the question about cancelling, and so keeps its own
        // error.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Asked once the retrieval has ended: nothing could stop it earlier but close.
    if (isCancelled && isCancelled())
        throw FileSystemError(QStringLiteral("Cancelled"), file, ECANCELED);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace mv
