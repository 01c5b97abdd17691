#include "app/services/server/http_server_adapter.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/remote_path.h"

#include <QThreadPool>

#include <microhttpd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::server {
namespace {

using Clock = std::chrono::steady_clock;

const QString kTag = QStringLiteral("server");

// A body the service did not want is read and dropped, so that its sender reads the
// answer, until it has both come for this long and grown this large; the connection
// is closed then instead. A body that stalls meanwhile is shed as any slow body is,
// so a sender on a slow link or a busy machine still gets its answer (a conflict
// says where to resume) unless it sends a great deal.
constexpr auto kDiscardTime = std::chrono::seconds(5);
constexpr qint64 kDiscardBytes = 128 * 1024 * 1024;
// Bytes of a body gathered while a worker writes the previous piece; the connection
// waits when this much is pending.
constexpr qsizetype kBodyPiece = 256 * 1024;
// Bytes of a file read per worker task, and the library's own buffer for them.
constexpr qint64 kFilePiece = 256 * 1024;
constexpr size_t kFileBlock = 64 * 1024;
// Descriptors kept from clients for the rest of the process (its threads' wakeup
// pipes, the database, the disk workers' files, the libraries' own), beyond those
// open when the server starts.
constexpr long kDescriptorReserve = 256;
// What one connection may hold open: its socket and a file it serves. A body taken
// up holds one more: the folder of partial uploads beside its partial file.
constexpr long kConnectionDescriptors = 2;
constexpr long kBodyExtraDescriptors = 1;
// Slots beyond the connection limit for connections already closed to make room,
// which the library has yet to clear away.
constexpr unsigned kShedRoom = 32;
// A body this young is closed to make room only when no older one can be: it has
// had no time to show its pace.
constexpr auto kBodyGrace = std::chrono::seconds(1);

const QString kStoppedText = QStringLiteral("the server was stopped");
const QString kCutText = QStringLiteral("the connection ended before the whole body arrived");

// Raises the soft descriptor limit to the hard one, as servers do: the soft limit a
// desktop session hands out (1,024) is kept low only for programs that still use
// select(), which this one does not. Answers the soft limit now, or none when
// there is none.
std::optional<long> raisedDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return long(limit.rlim_cur);
}

long openDescriptors() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 64;
    long count = 0;
    while (const dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1; // the listing's own
}

struct FittedLimits {
    unsigned connections;
    unsigned connectionsPerAddress;
    unsigned uploads;
    unsigned uploadsPerAddress;
};

// The limits, lowered so that every connection and body the server keeps fits in
// the descriptors the process may open, with the reserve left over.
FittedLimits fittedLimits(const ServerLimits &wanted) {
    FittedLimits fitted{wanted.connections, wanted.connectionsPerAddress, wanted.uploads, wanted.uploadsPerAddress};
    const std::optional<long> limit = raisedDescriptorLimit();
    if (limit) {
        const long room = std::max(0L, *limit - openDescriptors() - kDescriptorReserve);
        fitted.uploads = unsigned(std::clamp<long>(room / 8, 4, long(wanted.uploads)));
        const long forConnections = (room - long(fitted.uploads) * kBodyExtraDescriptors) / kConnectionDescriptors;
        fitted.connections = unsigned(std::clamp<long>(forConnections - long(kShedRoom), 16, long(wanted.connections)));
        // A quarter each, so that a few addresses never hold every slot between them.
        fitted.connectionsPerAddress =
            std::min(wanted.connectionsPerAddress, std::max(8u, fitted.connections / 4));
    }
    fitted.uploads = std::min(fitted.uploads, fitted.connections);
    // Half at most, so that one address never holds every body in flight.
    fitted.uploadsPerAddress = std::clamp(fitted.uploads / 2, 1u, std::max(1u, wanted.uploadsPerAddress));
    return fitted;
}

// The client's address, to count what one client holds.
QByteArray peerOf(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr *address = info ? info->client_addr : nullptr;
    if (!address)
        return {};
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        return QByteArray(reinterpret_cast<const char *>(&in->sin_addr), sizeof in->sin_addr);
    }
    if (address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        return QByteArray(reinterpret_cast<const char *>(&in6->sin6_addr), sizeof in6->sin6_addr);
    }
    return {};
}

// Paths and query values are decoded by us, once, so that an encoded NUL or line
// break reaches the routes (which refuse them) instead of cutting the text short.
size_t keepEscaped(void *, MHD_Connection *, char *s) { return std::strlen(s); }

QString decoded(const char *raw, bool plusIsBlank) {
    QByteArray bytes(raw ? raw : "");
    if (plusIsBlank)
        bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

void logLibrary(void *, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    Log::d(kTag, QString::fromLocal8Bit(text).trimmed());
}

bool acceptsGzip(const http::Request &request) {
    const std::optional<QByteArray> accepted = request.header("Accept-Encoding");
    if (!accepted)
        return false;
    for (const QByteArray &token : accepted->split(',')) {
        const QList<QByteArray> parts = token.split(';');
        const QByteArray coding = parts.first().trimmed().toLower();
        if (coding != "gzip" && coding != "x-gzip" && coding != "*")
            continue;
        bool refused = false;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts[i].trimmed().toLower();
            if (parameter.startsWith("q=") && parameter.mid(2).toDouble() <= 0.0)
                refused = true;
        }
        if (!refused)
            return true;
    }
    return false;
}

bool compressible(const QByteArray &contentType) {
    return contentType.startsWith("text/") || contentType.startsWith("application/json");
}

// Packs a text answer for a client that takes gzip, unless it came packed.
void pack(http::Response &answer, const http::Request &request) {
    if (answer.file || !answer.gzipped.isEmpty() || answer.body.isEmpty() || !compressible(answer.contentType) ||
        !acceptsGzip(request))
        return;
    answer.gzipped = http::gzip(answer.body);
}

// A body handed to the library without a copy: the bytes stay shared with their
// owner (a cached page) until the library lets go of the answer.
void releaseBody(void *cls) { delete static_cast<QByteArray *>(cls); }

MHD_Response *bodyResponse(const QByteArray &bytes) {
    auto *held = new QByteArray(bytes);
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(held->size()), const_cast<char *>(held->constData()), &releaseBody, held);
    if (!response)
        delete held;
    return response;
}

http::Response tooManyBodies() {
    http::Response answer = http::Response::text(503, QStringLiteral("Too many uploads at once from this address"));
    answer.headers.append({QByteArray("Retry-After"), QByteArray("5")});
    return answer;
}

bool declaresBody(const http::Request &request) {
    if (request.header("Transfer-Encoding"))
        return true;
    const std::optional<QByteArray> length = request.header("Content-Length");
    return length && length->trimmed() != "0";
}

bool expectsContinue(const http::Request &request) {
    const std::optional<QByteArray> expect = request.header("Expect");
    return expect && expect->trimmed().toLower() == "100-continue";
}

MHD_Result collect(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto *pairs = static_cast<QList<std::pair<QByteArray, QByteArray>> *>(cls);
    pairs->append({QByteArray(key ? key : ""), QByteArray(value ? value : "")});
    return MHD_YES;
}

http::Request requestOf(MHD_Connection *connection, const char *url, const char *method) {
    http::Request r;
    r.method = QByteArray(method);
    r.path = decoded(url, false);
    QList<std::pair<QByteArray, QByteArray>> arguments;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect, &arguments);
    for (const auto &[key, value] : arguments)
        r.query.append({decoded(key.constData(), true), decoded(value.constData(), true)});
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect, &r.headers);
    return r;
}

} // namespace

struct HttpServerAdapter::Impl {
    // One connection, from accept to close. Its fields are guarded by `slotsMutex`;
    // the library's connection, and so `fd`, lives until the slot is removed.
    struct Slot {
        MHD_Connection *connection = nullptr;
        int fd = -1;
        Clock::time_point since;   // accept, or the end of the previous request
        bool between = false;      // kept alive after a request, waiting for the next
        bool inRequest = false;    // its header block is in
        bool shed = false;         // closed by us; the library has yet to see it
        bool aside = false;        // waits for a worker: the server is the slow one
        bool bodyOpen = false;     // a body is being read
        bool upload = false;       // its request's body counts among the bodies in flight
        QByteArray peer;           // the client's address
        qint64 bodyBytes = 0;
        Clock::time_point windowStart;
        qint64 windowBytes = 0;
        Clock::time_point bodySince; // when the body being read began
        qint64 bodyFrom = 0;         // bodyBytes then
    };

    // One request from its headers to its end. The event thread and at most one
    // worker at a time use it; `mutex` guards what they share.
    struct Exchange {
        MHD_Connection *connection = nullptr;
        Slot *slot = nullptr; // valid until the request ends (`gone`)
        http::Request request;
        bool hasBody = false;
        bool waitsForContinue = false;
        std::optional<qint64> declaredLength; // Content-Length, when the body is not chunked
        qint64 bodyBytes = 0;                 // received so far

        std::mutex mutex;
        bool opened = false;  // the service has answered or taken up the body
        bool started = false; // the event thread has acted on the opening
        std::optional<http::Response> answer;
        std::shared_ptr<http::BodyReceiver> receiver;
        QByteArray filling;   // body bytes received and not yet handed over
        QByteArray handing;   // the piece a worker hands to the receiver
        bool writing = false; // a worker runs for this request
        bool waiting = false; // the connection waits for that worker
        bool ending = false;  // the whole body is in
        bool refused = false; // the receiver wants no more
        bool finished = false;
        bool gone = false; // the library has ended the request
        // Past both, a body being dropped ends the connection.
        std::optional<std::pair<Clock::time_point, qint64>> discardUntil;
    };

    // A file answer's bytes, read ahead by a worker while the connection waits.
    struct FileReader {
        Impl *impl = nullptr;
        MHD_Connection *connection = nullptr;
        std::shared_ptr<http::FileSource> file;
        qint64 start = 0;
        qint64 length = 0;
        std::mutex mutex;
        QByteArray buffer;
        qint64 bufferAt = 0; // position of buffer[0] in the answer
        bool failed = false;
    };

    std::shared_ptr<const http::Service> service;
    ServerLimits limits;
    MHD_Daemon *daemon = nullptr;
    int listenFd = -1;
    int quiescedFd = -1;
    QThreadPool workers;

    std::mutex stopMutex;
    std::atomic<bool> stopping{false};
    std::atomic<int> suspended{0};

    // Every open connection, oldest first, and the thread that closes the slow ones.
    std::mutex slotsMutex;
    std::list<Slot> slots;
    unsigned slotLimit = 0; // connections kept before the oldest waiting one is shed
    unsigned uploadLimit = 0;
    unsigned uploadsPerAddress = 0;
    std::condition_variable sweepWake;
    std::thread sweeper;

    static Slot *slotOf(MHD_Connection *connection) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Slot *>(info->socket_context) : nullptr;
    }

    // Sets the connection aside until a worker resumes it; false once the server
    // stops, when nothing may wait any more.
    bool setAside(MHD_Connection *connection) {
        std::lock_guard lock(stopMutex);
        if (stopping)
            return false;
        ++suspended;
        markAside(connection, true);
        MHD_suspend_connection(connection);
        return true;
    }

    void bringBack(MHD_Connection *connection) {
        markAside(connection, false);
        MHD_resume_connection(connection);
        --suspended;
    }

    // Time the connection waits for us does not count against its sender's rate.
    void markAside(MHD_Connection *connection, bool aside) {
        Slot *slot = slotOf(connection);
        if (!slot)
            return;
        std::lock_guard lock(slotsMutex);
        slot->aside = aside;
        slot->windowStart = Clock::now();
        slot->windowBytes = slot->bodyBytes;
    }

    // Closes the connection under the library's feet: it sees the end on its next
    // turn and clears the connection away. Called with `slotsMutex` held, so the
    // descriptor is still the connection's.
    static void shed(Slot &slot) {
        slot.shed = true;
        ::shutdown(slot.fd, SHUT_RDWR);
    }

    static void onConnection(void *cls, MHD_Connection *connection, void **context,
                             MHD_ConnectionNotificationCode code) {
        Impl *impl = static_cast<Impl *>(cls);
        std::lock_guard lock(impl->slotsMutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto *slot = static_cast<Slot *>(*context);
            if (slot)
                impl->slots.remove_if([slot](const Slot &s) { return &s == slot; });
            *context = nullptr;
            return;
        }
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Slot &slot = impl->slots.emplace_back();
        slot.connection = connection;
        slot.fd = info ? info->connect_fd : -1;
        slot.peer = peerOf(connection);
        slot.since = Clock::now();
        *context = &slot;
        impl->makeRoom(slot);
    }

    // How fast a body has come since it began, for choosing which to close first:
    // the least bytes a second, bodies still in their grace after every older one.
    struct Pace {
        bool young = true;
        double bytesPerSecond = 0;
        bool operator<(const Pace &o) const {
            return young != o.young ? !young : bytesPerSecond < o.bytesPerSecond;
        }
    };
    static Pace paceOf(const Slot &slot, Clock::time_point now) {
        const Clock::duration age = now - slot.bodySince;
        const double seconds = std::chrono::duration<double>(std::max<Clock::duration>(age, kBodyGrace)).count();
        return Pace{age < kBodyGrace, double(slot.bodyBytes - slot.bodyFrom) / seconds};
    }

    // The body read slowest, among those not waiting for the server; none when there
    // is none. With `uploadsOnly`, only bodies counted in flight.
    Slot *slowestBody(bool uploadsOnly) {
        const Clock::time_point now = Clock::now();
        Slot *slowest = nullptr;
        Pace slowestPace;
        for (Slot &slot : slots) {
            if (slot.shed || !slot.bodyOpen || slot.aside || (uploadsOnly && !slot.upload))
                continue;
            const Pace pace = paceOf(slot, now);
            if (!slowest || pace < slowestPace) {
                slowest = &slot;
                slowestPace = pace;
            }
        }
        return slowest;
    }

    // With every slot taken, the oldest connection still short of its header block
    // makes room for the new one, else the one whose body comes slowest; only when
    // there is neither is the new one closed.
    void makeRoom(Slot &fresh) {
        unsigned open = 0;
        Slot *oldest = nullptr;
        for (Slot &slot : slots) {
            if (slot.shed)
                continue;
            ++open;
            if (&slot != &fresh && !slot.inRequest && (!oldest || slot.since < oldest->since))
                oldest = &slot;
        }
        if (open <= slotLimit)
            return;
        if (!oldest)
            oldest = slowestBody(false);
        shed(oldest ? *oldest : fresh);
    }

    // Counts the body the request on `slot` is about to send among those in flight,
    // closing the slowest one when all are taken; false when its address has its
    // share in flight already, or every body in flight waits for the server.
    bool admitBody(Slot *slot) {
        if (!slot)
            return true;
        std::lock_guard lock(slotsMutex);
        unsigned all = 0;
        unsigned fromPeer = 0;
        for (const Slot &other : slots) {
            if (other.shed || !other.upload)
                continue;
            ++all;
            fromPeer += other.peer == slot->peer ? 1 : 0;
        }
        if (fromPeer >= uploadsPerAddress)
            return false;
        if (all >= uploadLimit) {
            Slot *slowest = slowestBody(true);
            if (!slowest)
                return false;
            shed(*slowest);
        }
        slot->upload = true;
        return true;
    }

    // Closes connections whose header block is overdue and bodies that come too slowly.
    void sweep(Clock::time_point now) {
        std::lock_guard lock(slotsMutex);
        const auto idle = std::chrono::seconds(limits.idleSeconds);
        for (Slot &slot : slots) {
            if (slot.shed)
                continue;
            if (!slot.inRequest) {
                // A kept-alive connection may first sit idle for as long as the idle limit allows.
                const Clock::time_point due = slot.since + limits.headerDeadline + (slot.between ? idle : Clock::duration{});
                if (now > due)
                    shed(slot);
                continue;
            }
            if (!slot.bodyOpen || slot.aside || now - slot.windowStart < limits.bodyRateWindow)
                continue;
            const double seconds = std::chrono::duration<double>(now - slot.windowStart).count();
            if (double(slot.bodyBytes - slot.windowBytes) < seconds * double(limits.minBodyBytesPerSecond)) {
                shed(slot);
                continue;
            }
            slot.windowStart = now;
            slot.windowBytes = slot.bodyBytes;
        }
    }

    void sweepUntilStopped() {
        const auto step = std::clamp<Clock::duration>(std::min(limits.headerDeadline, limits.bodyRateWindow) / 8,
                                                      std::chrono::milliseconds(20), std::chrono::milliseconds(250));
        std::unique_lock lock(stopMutex);
        while (!stopping) {
            sweepWake.wait_for(lock, step);
            if (stopping)
                break;
            lock.unlock();
            sweep(Clock::now());
            lock.lock();
        }
    }

    void startSweeping() { sweeper = std::thread([this] { sweepUntilStopped(); }); }

    void stopSweeping() {
        sweepWake.notify_all();
        if (sweeper.joinable())
            sweeper.join();
    }

    // The request's header block is in (`inRequest`) or its body is being read.
    void markRequest(Slot *slot, bool inRequest) {
        if (!slot)
            return;
        std::lock_guard lock(slotsMutex);
        slot->inRequest = inRequest;
        if (!inRequest) {
            slot->between = true;
            slot->since = Clock::now();
            slot->bodyOpen = false;
            slot->upload = false;
        }
    }

    void markBody(Slot *slot, bool open) {
        if (!slot)
            return;
        std::lock_guard lock(slotsMutex);
        if (open && !slot->bodyOpen) {
            slot->bodySince = Clock::now();
            slot->bodyFrom = slot->bodyBytes;
        }
        slot->bodyOpen = open;
        slot->windowStart = Clock::now();
        slot->windowBytes = slot->bodyBytes;
    }

    void dropUpload(Slot *slot) {
        if (!slot)
            return;
        std::lock_guard lock(slotsMutex);
        slot->upload = false;
    }

    void countBody(Slot *slot, size_t bytes) {
        if (!slot)
            return;
        std::lock_guard lock(slotsMutex);
        slot->bodyBytes += qint64(bytes);
    }

    void post(std::function<void()> task) { workers.start(std::move(task)); }

    http::Opening openSafely(const http::Request &request) const {
        try {
            return service->open(request);
        } catch (const std::exception &e) {
            Log::w(kTag, QStringLiteral("%1 %2 failed: %3")
                             .arg(QString::fromLatin1(request.method), printablePath(request.path),
                                  QString::fromUtf8(e.what())));
            return http::Opening::answered(http::Response::text(500, QStringLiteral("Internal Server Error")));
        }
    }

    // ---- answers

    static ssize_t readFile(void *cls, uint64_t pos, char *buf, size_t max) {
        const std::shared_ptr<FileReader> reader = *static_cast<std::shared_ptr<FileReader> *>(cls);
        Impl *impl = reader->impl;
        if (impl->stopping)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        const qint64 at = qint64(pos);
        {
            std::lock_guard lock(reader->mutex);
            if (reader->failed)
                return MHD_CONTENT_READER_END_WITH_ERROR;
            if (at >= reader->length)
                return MHD_CONTENT_READER_END_OF_STREAM;
            const qint64 offset = at - reader->bufferAt;
            if (offset >= 0 && offset < reader->buffer.size()) {
                const size_t n = std::min(max, size_t(reader->buffer.size() - offset));
                std::memcpy(buf, reader->buffer.constData() + offset, n);
                return ssize_t(n);
            }
        }
        // The disk is read on a worker; the connection waits aside meanwhile.
        if (!impl->setAside(reader->connection))
            return MHD_CONTENT_READER_END_WITH_ERROR;
        impl->post([impl, reader, at] {
            const qint64 want = std::min(kFilePiece, reader->length - at);
            QByteArray piece(want, Qt::Uninitialized);
            qint64 got = 0;
            while (got < want) {
                const qint64 n = reader->file->read(reader->start + at + got, piece.data() + got, want - got);
                if (n <= 0)
                    break;
                got += n;
            }
            {
                std::lock_guard lock(reader->mutex);
                // A file that shrank under the answer cannot keep its announced length.
                reader->failed = got < want;
                piece.truncate(got);
                reader->buffer = std::move(piece);
                reader->bufferAt = at;
            }
            impl->bringBack(reader->connection);
        });
        return 0;
    }

    static void freeReader(void *cls) { delete static_cast<std::shared_ptr<FileReader> *>(cls); }

    MHD_Response *fileResponse(MHD_Connection *connection, const std::shared_ptr<http::FileSource> &file, qint64 start,
                               qint64 length) {
        auto reader = std::make_shared<FileReader>();
        reader->impl = this;
        reader->connection = connection;
        reader->file = file;
        reader->start = start;
        reader->length = length;
        return MHD_create_response_from_callback(uint64_t(length), kFileBlock, &readFile,
                                                 new std::shared_ptr<FileReader>(reader), &freeReader);
    }

    static void addHeader(MHD_Response *response, const QByteArray &name, const QByteArray &value) {
        // The library refuses names and values that would break the header block.
        MHD_add_response_header(response, name.constData(), value.constData());
    }

    MHD_Result queue(Exchange &exchange, const http::Response &answer, bool close) {
        const http::Request &request = exchange.request;
        MHD_Response *response = nullptr;
        int status = answer.status;
        if (answer.file) {
            const qint64 size = answer.file->size();
            http::RangeChoice choice;
            // Ranges belong to GET alone, and an If-Range could only name a version we never announce.
            if (status == 200 && request.method == "GET" && !request.header("If-Range"))
                choice = http::chooseRange(request.header("Range"), size);
            switch (choice.kind) {
            case http::RangeChoice::Kind::whole:
                response = fileResponse(exchange.connection, answer.file, 0, size);
                break;
            case http::RangeChoice::Kind::part:
                status = 206;
                response = fileResponse(exchange.connection, answer.file, choice.first, choice.length);
                addHeader(response, "Content-Range",
                          QStringLiteral("bytes %1-%2/%3")
                              .arg(choice.first)
                              .arg(choice.first + choice.length - 1)
                              .arg(size)
                              .toLatin1());
                break;
            case http::RangeChoice::Kind::unsatisfiable: {
                status = 416;
                static const char text[] = "Range Not Satisfiable";
                response = MHD_create_response_from_buffer(sizeof text - 1, const_cast<char *>(text),
                                                           MHD_RESPMEM_PERSISTENT);
                addHeader(response, "Content-Range", "bytes */" + QByteArray::number(size));
                addHeader(response, "Content-Type", "text/plain; charset=utf-8");
                break;
            }
            }
            addHeader(response, "Accept-Ranges", "bytes");
            if (choice.kind != http::RangeChoice::Kind::unsatisfiable && !answer.contentType.isEmpty())
                addHeader(response, "Content-Type", answer.contentType);
        } else {
            // Answers from the workers come packed; those made on this thread are small.
            http::Response packed = answer;
            pack(packed, request);
            const bool zipped = !packed.gzipped.isEmpty() && acceptsGzip(request);
            response = bodyResponse(zipped ? packed.gzipped : answer.body);
            if (!response)
                return MHD_NO;
            if (!answer.contentType.isEmpty())
                addHeader(response, "Content-Type", answer.contentType);
            if (compressible(answer.contentType))
                addHeader(response, "Vary", "Accept-Encoding");
            if (zipped)
                addHeader(response, "Content-Encoding", "gzip");
        }
        if (!response)
            return MHD_NO;
        for (const auto &[name, value] : answer.headers)
            addHeader(response, name, value);
        if (close)
            addHeader(response, "Connection", "close");
        const MHD_Result queued = MHD_queue_response(exchange.connection, unsigned(status), response);
        MHD_destroy_response(response);
        return queued;
    }

    // ---- requests

    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url, const char *method,
                                const char *, const char *data, size_t *size, void **slot) {
        Impl *impl = static_cast<Impl *>(cls);
        if (!*slot) {
            if (impl->stopping)
                return MHD_NO;
            auto exchange = std::make_shared<Exchange>();
            exchange->connection = connection;
            exchange->slot = slotOf(connection);
            impl->markRequest(exchange->slot, true);
            exchange->request = requestOf(connection, url, method);
            exchange->request.peer = peerOf(connection);
            exchange->hasBody = declaresBody(exchange->request);
            exchange->waitsForContinue = exchange->hasBody && expectsContinue(exchange->request);
            if (!exchange->request.header("Transfer-Encoding")) {
                bool ok = false;
                const qint64 length = exchange->request.header("Content-Length").value_or("0").trimmed().toLongLong(&ok);
                if (ok)
                    exchange->declaredLength = length;
            }
            *slot = new std::shared_ptr<Exchange>(exchange);
            return impl->begin(exchange);
        }
        const std::shared_ptr<Exchange> exchange = *static_cast<std::shared_ptr<Exchange> *>(*slot);
        if (*size > 0)
            return impl->onBody(exchange, data, size);
        return impl->onQuiet(exchange);
    }

    MHD_Result begin(const std::shared_ptr<Exchange> &exchange) {
        if (service->answersAtOnce(exchange->request)) {
            opened(*exchange, openSafely(exchange->request));
            return start(*exchange);
        }
        // Refused before the service opens anything for it, and at once: a client that
        // sends more bodies than its share gets no slot or file for them.
        if (exchange->hasBody && !admitBody(exchange->slot)) {
            exchange->answer = tooManyBodies();
            exchange->started = true;
            return queue(*exchange, *exchange->answer, true);
        }
        if (!setAside(exchange->connection))
            return MHD_NO;
        // Workers never outlive this: join() waits for them.
        post([this, exchange] {
            http::Opening opening = openSafely(exchange->request);
            // A large page is packed here, not on the event thread that serves everyone.
            if (opening.answer)
                pack(*opening.answer, exchange->request);
            opened(*exchange, std::move(opening));
            bringBack(exchange->connection);
        });
        return MHD_YES;
    }

    void opened(Exchange &exchange, http::Opening opening) {
        std::lock_guard lock(exchange.mutex);
        exchange.answer = std::move(opening.answer);
        exchange.receiver = std::move(opening.receiver);
        exchange.opened = true;
    }

    // The first call after the opening: take up the body, or drop it. Answers go out
    // at the call after the whole request: one queued before it ends the connection,
    // which only a sender that waits for the go-ahead should see.
    MHD_Result start(Exchange &exchange) {
        exchange.started = true;
        // A client without credentials gets its answer at once and the connection
        // ends: its body is never read, so it holds nothing past its headers.
        const bool atOnce = exchange.answer && (exchange.waitsForContinue || exchange.answer->status == 401);
        if (exchange.hasBody && !atOnce)
            markBody(exchange.slot, true);
        if (exchange.answer)
            dropUpload(exchange.slot); // nothing takes the body: no file is held for it
        if (!exchange.answer || !exchange.hasBody)
            return MHD_YES;
        if (atOnce)
            return queue(exchange, *exchange.answer, true); // the body is never asked for
        // Read and drop the body for a while, so a sender that does not wait reads the answer.
        exchange.discardUntil = {Clock::now() + kDiscardTime, exchange.bodyBytes + kDiscardBytes};
        return MHD_YES;
    }

    // A call without body bytes: the first one after a worker opened the request, or
    // the one after the whole body (again after a worker has finished it).
    MHD_Result onQuiet(const std::shared_ptr<Exchange> &exchange) {
        if (!exchange->started)
            return start(*exchange);
        std::unique_lock lock(exchange->mutex);
        if (exchange->answer && (exchange->finished || !exchange->receiver)) {
            const http::Response answer = *exchange->answer;
            lock.unlock();
            markBody(exchange->slot, false);
            return queue(*exchange, answer, false);
        }
        if (stopping)
            return MHD_NO;
        // A body is complete only with every byte announced: never finish a short one.
        if (exchange->declaredLength && exchange->bodyBytes != *exchange->declaredLength)
            return MHD_NO;
        // The whole body is in: the receiver finishes on a worker, after the piece it may be writing.
        exchange->ending = true;
        markBody(exchange->slot, false);
        if (!setAside(exchange->connection))
            return MHD_NO;
        exchange->waiting = true;
        if (!exchange->writing) {
            exchange->writing = true;
            exchange->handing = std::move(exchange->filling);
            exchange->filling.clear();
            post(pumper(exchange));
        }
        return MHD_YES;
    }

    MHD_Result onBody(const std::shared_ptr<Exchange> &exchange, const char *data, size_t *size) {
        if (stopping)
            return MHD_NO; // the request ends; its receiver is told why
        countBody(exchange->slot, *size);
        std::lock_guard lock(exchange->mutex);
        exchange->bodyBytes += qint64(*size);
        if (exchange->discardUntil) {
            if (exchange->bodyBytes > exchange->discardUntil->second && Clock::now() > exchange->discardUntil->first)
                return MHD_NO;
            *size = 0;
            return MHD_YES;
        }
        if (exchange->refused || !exchange->receiver) {
            *size = 0;
            return MHD_YES;
        }
        // No piece is reserved ahead: a slow body holds only the few bytes it sent.
        exchange->filling.append(data, qsizetype(*size));
        *size = 0;
        if (!exchange->writing) {
            exchange->writing = true;
            exchange->handing = std::move(exchange->filling);
            exchange->filling = QByteArray();
            post(pumper(exchange));
        } else if (exchange->filling.size() >= kBodyPiece) {
            // Enough waits already: the sender waits for the disk too.
            if (!setAside(exchange->connection))
                return MHD_NO;
            exchange->waiting = true;
        }
        return MHD_YES;
    }

    std::function<void()> pumper(std::shared_ptr<Exchange> exchange) {
        return [this, exchange] { pump(*exchange); };
    }

    // Hands the body to the receiver piece by piece and finishes it, on one worker
    // at a time per request.
    void pump(Exchange &exchange) {
        for (;;) {
            QByteArray piece;
            {
                std::lock_guard lock(exchange.mutex);
                piece = std::move(exchange.handing);
                exchange.handing = QByteArray();
            }
            if (!piece.isEmpty() && !exchange.refused) {
                const bool taken = exchange.receiver->take(piece);
                std::lock_guard lock(exchange.mutex);
                exchange.refused = !taken;
            }
            piece = QByteArray();

            std::unique_lock lock(exchange.mutex);
            if (exchange.gone) {
                exchange.writing = false;
                lock.unlock();
                finishGone(exchange);
                return;
            }
            if (!exchange.refused && !exchange.filling.isEmpty() && (exchange.ending || !exchange.waiting)) {
                // What arrived meanwhile goes next (the rest of the body, when it has ended).
                exchange.handing = std::move(exchange.filling);
                exchange.filling = QByteArray();
                continue;
            }
            if (exchange.ending || exchange.refused) {
                const http::RequestBody::End end =
                    exchange.refused ? http::RequestBody::End::refused : http::RequestBody::End::complete;
                lock.unlock();
                http::Response answer = exchange.receiver->finish(end, QString());
                lock.lock();
                exchange.answer = std::move(answer);
                exchange.finished = true;
                exchange.writing = false;
                if (!exchange.ending)
                    exchange.discardUntil = {Clock::now() + kDiscardTime,
                                             exchange.bodyBytes + kDiscardBytes}; // the rest of the body is dropped
                const bool resume = std::exchange(exchange.waiting, false);
                lock.unlock();
                if (resume)
                    bringBack(exchange.connection);
                return;
            }
            if (exchange.waiting) {
                exchange.waiting = false;
                exchange.handing = std::move(exchange.filling);
                exchange.filling = QByteArray();
                lock.unlock();
                bringBack(exchange.connection);
                continue;
            }
            exchange.writing = false;
            return;
        }
    }

    // The request ended before its body did: the receiver learns why.
    void finishGone(Exchange &exchange) {
        {
            std::lock_guard lock(exchange.mutex);
            if (exchange.finished || !exchange.receiver)
                return;
            exchange.finished = true;
        }
        exchange.receiver->finish(http::RequestBody::End::cut, stopping ? kStoppedText : kCutText);
    }

    static void onCompleted(void *cls, MHD_Connection *, void **slot, MHD_RequestTerminationCode) {
        Impl *impl = static_cast<Impl *>(cls);
        auto *held = static_cast<std::shared_ptr<Exchange> *>(*slot);
        if (!held)
            return;
        const std::shared_ptr<Exchange> exchange = std::move(*held);
        delete held;
        *slot = nullptr;
        impl->markRequest(exchange->slot, false);
        bool finishHere = false;
        {
            std::lock_guard lock(exchange->mutex);
            exchange->gone = true;
            exchange->connection = nullptr;
            exchange->slot = nullptr;
            finishHere = exchange->receiver && !exchange->finished && !exchange->writing;
        }
        // A worker that still writes finishes it when done.
        if (finishHere)
            impl->post([impl, exchange] { impl->finishGone(*exchange); });
    }
};

HttpServerAdapter::HttpServerAdapter(std::shared_ptr<const http::Service> service, ServerLimits limits)
    : d(std::make_shared<Impl>()) {
    d->service = std::move(service);
    d->limits = limits;
    d->workers.setMaxThreadCount(std::max(1, limits.workers));
}

HttpServerAdapter::~HttpServerAdapter() {
    stop();
    join();
}

int HttpServerAdapter::listen(const QString &address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    const QByteArray host = address.toLatin1();
    const QByteArray service = QByteArray::number(port);
    if (const int code = ::getaddrinfo(host.isEmpty() ? nullptr : host.constData(), service.constData(), &hints, &found);
        code != 0 || !found)
        throw BindError(::gai_strerror(code), EADDRNOTAVAIL);
    const int family = found->ai_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int code = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // Without SO_REUSEPORT: two servers must never share a port.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0)
            code = errno;
    }
    ::freeaddrinfo(found);
    if (code != 0) {
        if (fd >= 0)
            ::close(fd);
        throw BindError(std::strerror(code), code);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    const int boundPort = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);

    // poll(), not epoll: the library watches epoll edge-triggered and takes a short
    // read for a drained socket, so an end of stream that came in with the last bytes
    // of a body (a sender that sends and goes away) raised no further event, and the
    // request hung until the idle limit with its receiver never told. poll() reports
    // the pending end on the next turn.
    unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (family == AF_INET6)
        flags |= MHD_USE_IPv6;
    // The library's own limit leaves room for connections shed and not yet cleared,
    // so that it never stops taking new ones.
    const FittedLimits fitted = fittedLimits(d->limits);
    const unsigned libraryLimit = fitted.connections + kShedRoom;
    d->slotLimit = fitted.connections;
    d->uploadLimit = fitted.uploads;
    d->uploadsPerAddress = fitted.uploadsPerAddress;
    d->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::onRequest, d.get(), MHD_OPTION_EXTERNAL_LOGGER, &logLibrary, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, libraryLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        fitted.connectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, d->limits.idleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, d->limits.connectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::onCompleted, d.get(), MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, d.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, &keepEscaped, nullptr, MHD_OPTION_END);
    if (!d->daemon) {
        ::close(fd);
        throw BindError("the HTTP server could not start", EIO);
    }
    d->listenFd = fd;
    d->startSweeping();
    return boundPort;
}

void HttpServerAdapter::stop() {
    {
        std::lock_guard lock(d->stopMutex);
        if (d->stopping)
            return;
        d->stopping = true;
    }
    if (d->daemon)
        d->quiescedFd = MHD_quiesce_daemon(d->daemon);
    d->sweepWake.notify_all();
}

void HttpServerAdapter::join() {
    stop();
    d->stopSweeping();
    if (!d->daemon)
        return;
    // Every connection set aside waits for a worker that brings it back; the library
    // must not be stopped with one still aside.
    do {
        d->workers.waitForDone();
        if (d->suspended > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (d->suspended > 0);
    MHD_stop_daemon(d->daemon);
    d->daemon = nullptr;
    // Receivers of requests the stop ended finish on the workers.
    d->workers.waitForDone();
    if (d->quiescedFd >= 0)
        ::close(d->quiescedFd);
    d->quiescedFd = -1;
}

} // namespace mv::server
