/*
 * Carries one HTTP request through libcurl and gathers the answer. start builds the easy handle
 * with configure and gives it to a CurlMulti, after which libcurl calls the static callbacks: they
 * feed and rewind the body, collect headers and answer, and pass on progress. When the transfer
 * ends, learn settles which authentication scheme worked before the listener hears of it. A null
 * m_listener is the stop signal: end clears it, and the callbacks that look at it then make
 * libcurl give up.
 */
#include "app/services/transport/http/curl_request.h"

#include "app/services/transport/http/curl_multi.h"
#include "app/services/transport/http/file_range_device.h"

#include <algorithm>
#include <cstring>

namespace mv {
namespace {

// Large writes: each one is a single wake-up of the event loop and a single send.
// Not larger: progress is reported once per write, and the first report tells
// where an upload started.
constexpr long kUploadBuffer = 512 << 10;

bool sameName(const QByteArray &a, const char *b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool hasHeader(const HttpHeaders &headers, const char *name) {
    return std::any_of(headers.begin(), headers.end(), [name](const auto &h) { return sameName(h.first, name); });
}

// With both bits set, libcurl first asks without credentials to see what the server offers; with
// CURLAUTH_BASIC alone it sends them at once.
long authMask(CurlAuth auth) {
    switch (auth) {
    case CurlAuth::none: return CURLAUTH_NONE;
    case CurlAuth::probe: return CURLAUTH_BASIC | CURLAUTH_DIGEST;
    case CurlAuth::basic: return CURLAUTH_BASIC;
    case CurlAuth::digest: return CURLAUTH_DIGEST;
    }
    return CURLAUTH_NONE;
}

} // namespace

CurlRequest::CurlRequest(Setup setup, std::unique_ptr<FileRangeDevice> file, Listener *listener)
    : m_setup(std::move(setup)), m_listener(listener), m_file(std::move(file)) {}

CurlRequest::~CurlRequest() {
    // An added handle is cleaned up by CurlMulti. m_added stays set even after that, so the handle
    // is not freed twice.
    if (m_easy && !m_added)
        curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headerList);
}

void CurlRequest::configure() {
    CURL *e = m_easy;
    // libcurl copies string options, so temporaries will do here and below. User info is cut from
    // the URL; the credentials come from m_setup.
    curl_easy_setopt(e, CURLOPT_URL,
                     m_setup.url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment).constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // libcurl writes into this buffer during the transfer, so it has to live as long as the
    // handle.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorText);
    // No proxy, as the rest of the client: none is set, and the environment's is not read.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // One connection per request, as the client's queue counts them.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The path goes out as encoded, dot segments and all.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_setup.caPem.isEmpty()) {
        // CURL_BLOB_NOCOPY makes libcurl read the certificates straight from m_setup.caPem, which
        // must stay unchanged while the handle is in use. Only the small struct around them may be
        // local.
        curl_blob blob{m_setup.caPem.data(), static_cast<size_t>(m_setup.caPem.size()), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    // CURLOPT_UPLOAD makes libcurl take a body from onRead and implies PUT; CURLOPT_CUSTOMREQUEST
    // then puts the caller's method in its place.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_setup.method.constData());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_setup.body.length()));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlRequest::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlRequest::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlRequest::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlRequest::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Without this 0, libcurl would not call onProgress at all.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlRequest::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlRequest::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    if (m_setup.auth != CurlAuth::none && !m_setup.username.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, m_setup.username.toUtf8().constData());
        curl_easy_setopt(e, CURLOPT_PASSWORD, m_setup.password.toUtf8().constData());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, authMask(m_setup.auth));
    }

    for (const auto &[name, value] : m_setup.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        m_headerList = curl_slist_append(m_headerList, line.constData());
    }
    // The body goes at once, and nothing is sent that the caller did not ask for.
    m_headerList = curl_slist_append(m_headerList, "Expect:");
    // A name with nothing after the colon takes out a header libcurl would add itself, here its
    // default Accept.
    if (!hasHeader(m_setup.headers, "accept"))
        m_headerList = curl_slist_append(m_headerList, "Accept:");
    // libcurl keeps only the pointer, so the list is freed in the destructor and not here.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);
}

bool CurlRequest::start(CurlMulti &multi) {
    m_easy = curl_easy_init();
    if (!m_easy)
        return false;
    configure();
    // Added, the handle is the multi's: it cleans it up when the request ends.
    m_added = multi.add(m_easy, [this](CURLcode code) {
        learn();
        if (m_listener)
            m_listener->curlFinished(code);
    });
    if (m_added)
        m_multi = &multi;
    return m_added;
}

void CurlRequest::end(std::shared_ptr<CurlRequest> request) {
    if (!request)
        return;
    request->m_listener = nullptr;
    if (request->m_added && request->m_multi) {
        // Taking m_multi makes a second call do nothing. The handle is read before request is
        // moved away, and the moved pointer keeps the callbacks' target alive until the cleanup.
        CurlMulti *multi = std::exchange(request->m_multi, nullptr);
        CURL *easy = request->m_easy;
        multi->remove(easy, std::move(request));
    }
}

void CurlRequest::learn() {
    // libcurl answers Digest when both are offered.
    if (m_response.status == 0 || m_response.status == 401)
        m_learned = CurlAuth::none;
    else if (m_challengedDigest)
        m_learned = CurlAuth::digest;
    else if (m_challengedBasic || m_setup.auth == CurlAuth::basic)
        m_learned = CurlAuth::basic;
}

QString CurlRequest::curlText(CURLcode code) const {
    return QString::fromUtf8(m_errorText[0] ? m_errorText : curl_easy_strerror(code)).trimmed();
}

size_t CurlRequest::onRead(char *buffer, size_t size, size_t count, void *self) {
    auto *r = static_cast<CurlRequest *>(self);
    if (!r->m_listener)
        return CURL_READFUNC_ABORT;
    const qint64 room = static_cast<qint64>(size * count);
    if (r->m_file) {
        const qint64 n = r->m_file->read(buffer, room);
        // A failed read has to abort, since returning 0 would tell libcurl that the body is
        // complete.
        return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
    }
    const QByteArray &data = r->m_setup.body.data();
    // With 512 KiB of room, a body of 700 KiB goes out as 512, then 188, and a further call gets
    // 0, the end of the body.
    const qint64 n = std::min(room, data.size() - r->m_bytesPos);
    if (n <= 0)
        return 0;
    std::memcpy(buffer, data.constData() + r->m_bytesPos, static_cast<size_t>(n));
    r->m_bytesPos += n;
    return static_cast<size_t>(n);
}

int CurlRequest::onSeek(void *self, curl_off_t offset, int origin) {
    // Rewinds for a second send (an authentication challenge).
    auto *r = static_cast<CurlRequest *>(self);
    if (origin != SEEK_SET || offset < 0 || offset > r->m_setup.body.length())
        return CURL_SEEKFUNC_CANTSEEK;
    if (r->m_file)
        return r->m_file->seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    r->m_bytesPos = offset;
    return CURL_SEEKFUNC_OK;
}

size_t CurlRequest::onHeader(char *data, size_t size, size_t count, void *self) {
    auto *r = static_cast<CurlRequest *>(self);
    const size_t length = size * count;
    if (!r->m_listener)
        return 0;
    r->m_listener->curlActivity();
    QByteArray line(data, static_cast<qsizetype>(length));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // Each answer starts afresh: a challenge or an interim answer comes before the last one.
        const QList<QByteArray> parts = line.split(' ');
        // Drops the headers and body of the answer before, but not the challenge flags, which
        // learn still needs. "HTTP/1.1 401 Unauthorized" gives 401; a line with no second part
        // gives 0.
        r->m_response = {};
        r->m_response.status = parts.size() > 1 ? parts[1].toInt() : 0;
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    // The blank line that ends the headers has no colon and is passed over. The full length is
    // still returned, as libcurl fails the transfer on a different count.
    if (colon <= 0)
        return length;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (r->m_response.status == 401 && name == "www-authenticate") {
        r->m_challengedBasic = r->m_challengedBasic || value.toLower().startsWith("basic");
        r->m_challengedDigest = r->m_challengedDigest || value.toLower().startsWith("digest");
    }
    // Repeated headers become one value: "a: 1" and "a: 2" are kept as "1, 2".
    auto it = r->m_response.headers.find(name);
    if (it == r->m_response.headers.end())
        r->m_response.headers.insert(name, value);
    else
        it.value() += ", " + value;
    return length;
}

size_t CurlRequest::onWrite(char *data, size_t size, size_t count, void *self) {
    auto *r = static_cast<CurlRequest *>(self);
    const size_t length = size * count;
    if (!r->m_listener)
        return 0;
    // Checked before appending, so the body never outgrows the cap: with a cap of 100 and 90 held,
    // a piece of 10 fits and one of 20 is refused whole. The 0 ends the transfer as a write error,
    // and m_tooLarge tells the reason.
    if (r->m_response.body.size() + static_cast<qint64>(length) > r->m_setup.answerCap) {
        r->m_tooLarge = true;
        return 0;
    }
    r->m_response.body.append(data, static_cast<qsizetype>(length));
    r->m_listener->curlActivity();
    return length;
}

int CurlRequest::onProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto *r = static_cast<CurlRequest *>(self);
    if (!r->m_listener)
        return 1;
    const curl_off_t moved = dlnow + ulnow;
    // libcurl also calls this when nothing has moved, which must not pass for activity. m_moved
    // starts at -1, so the first call counts even at 0 bytes.
    if (moved == r->m_moved)
        return 0;
    r->m_moved = moved;
    r->m_listener->curlActivity();
    // The listener may have called end inside curlActivity, so m_listener is looked at again, here
    // and for the return value.
    if (r->m_listener && ulnow > 0)
        r->m_listener->curlUploaded(ulnow, r->m_setup.body.length());
    return r->m_listener ? 0 : 1;
}

int CurlRequest::onPrereq(void *self, char *, char *, int, int) {
    auto *r = static_cast<CurlRequest *>(self);
    if (!r->m_listener)
        return CURL_PREREQFUNC_ABORT;
    // The connection is up but no request byte has gone out, so onProgress could not have shown
    // this step.
    r->m_listener->curlActivity();
    return CURL_PREREQFUNC_OK;
}

} // namespace mv
