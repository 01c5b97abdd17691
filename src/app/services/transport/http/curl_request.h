#pragma once

#include "app/services/transport/http/http_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <memory>

namespace mv {

class CurlMulti;
class FileRangeDevice;

// The HTTP authentication schemes a request may answer.
enum class CurlAuth {
    none,    // no credentials
    probe,   // Basic or Digest, whichever the server asks for
    basic,   // Basic, sent with the first request
    digest,  // Digest, after the server's challenge
};

// One request with a body, sent by libcurl on a CurlMulti: the body streamed from
// memory or a file range in large writes, the answer collected in memory. Reports
// to its Listener from the CurlMulti's thread; `end` (which its owner calls once it
// is done with it) removes it from libcurl safely even from inside a callback.
class CurlRequest : public std::enable_shared_from_this<CurlRequest> {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // Bytes moved either way, or the connection is ready for the request.
        virtual void curlActivity() = 0;
        // Body bytes sent, of `total`.
        virtual void curlUploaded(qint64 sent, qint64 total) = 0;
        // The transfer ended with `code`; the answer or the failure is read from the request.
        virtual void curlFinished(CURLcode code) = 0;
    };

    struct Setup {
        QByteArray method;
        QUrl url;
        HttpHeaders headers;
        HttpBody body;
        CurlAuth auth = CurlAuth::none;
        QString username;
        QString password;
        // PEM of every authority to trust; empty: the system's.
        QByteArray caPem;
        qint64 answerCap = 0; // the most answer body kept in memory
    };

    // `file` is the opened device of a file-range body; none for bytes.
    CurlRequest(Setup setup, std::unique_ptr<FileRangeDevice> file, Listener *listener);
    ~CurlRequest();
    CurlRequest(const CurlRequest &) = delete;
    CurlRequest &operator=(const CurlRequest &) = delete;

    // Hands the transfer to `multi`; false when libcurl refused it.
    bool start(CurlMulti &multi);
    // Stops reporting and takes the transfer out of libcurl; the request lives on
    // until libcurl has let go of it.
    static void end(std::shared_ptr<CurlRequest> request);

    // After curlFinished: the answer (status 0 when none came)...
    const HttpResponse &response() const { return m_response; }
    // ...or why it failed: a local file that could not be read...
    const FileRangeDevice *file() const { return m_file.get(); }
    // ...the answer outgrew the cap...
    bool answerTooLarge() const { return m_tooLarge; }
    // ...or libcurl's own account of the failure.
    QString curlText(CURLcode code) const;
    // The scheme that got through, for the next request to the host; none when
    // the server asked for none or refused.
    CurlAuth learnedAuth() const { return m_learned; }

private:
    static size_t onRead(char *buffer, size_t size, size_t count, void *self);
    static int onSeek(void *self, curl_off_t offset, int origin);
    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static size_t onWrite(char *data, size_t size, size_t count, void *self);
    static int onProgress(void *self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    static int onPrereq(void *self, char *, char *, int, int);
    void configure();
    void learn();

    Setup m_setup;
    Listener *m_listener;
    CurlMulti *m_multi = nullptr;
    CURL *m_easy = nullptr;
    bool m_added = false;
    curl_slist *m_headerList = nullptr;
    std::unique_ptr<FileRangeDevice> m_file;
    qint64 m_bytesPos = 0; // where a body in memory is read next
    curl_off_t m_moved = -1;
    HttpResponse m_response;
    bool m_tooLarge = false;
    bool m_challengedBasic = false;
    bool m_challengedDigest = false;
    CurlAuth m_learned = CurlAuth::none;
    char m_errorText[CURL_ERROR_SIZE] = {};
};

} // namespace mv
