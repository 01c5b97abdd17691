/*
 * httplib's worker threads pass every GET, HEAD, PUT, POST and DELETE to handle(), which records
 * the request, offers it to the fault hook and, if the hook declines, routes it to bucketRequest()
 * or objectRequest(). Both build a plain Reply, which handle() turns into the httplib response, so
 * faults and normal answers leave by the same path. One mutex is held through all of this and by
 * the accessors that tests call, so requests are handled one at a time.
 */
#pragma once

// An S3 service in the test's own process (cpp-httplib on a loopback port): one
// path-style bucket with objects and multipart uploads kept in memory, multipart
// ETags in S3's own "-<parts>" form, and a hook that answers any request in its
// place, for the faults a real service shows only rarely. Every request is
// recorded as it arrived, target and headers as sent.

#include "app/services/transport/s3/s3_digests.h"

#include <httplib.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mv::test {

class FakeS3 {
public:
    struct Seen {
        std::string method;
        std::string target; // path and query exactly as sent
        std::string key;    // decoded; empty for the bucket
        httplib::Params params;
        httplib::Headers headers;
        size_t bodySize = 0;

        bool has(const char *param) const { return params.count(param) > 0; }
        // An absent parameter gives an empty string, so has() is needed to tell it from one sent
        // without a value, such as ?uploads.
        std::string param(const char *name) const {
            const auto it = params.find(name);
            return it == params.end() ? std::string() : it->second;
        }
        // httplib compares header names without regard to case, so any spelling finds the header.
        std::string header(const char *name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Answers in the service's place when it gives a reply.
    using Fault = std::function<std::optional<Reply>(const Seen &)>;

    // The etag is kept without quotes, which are added when it is sent. An empty blake3 means that
    // no such metadata header is sent.
    struct Object {
        std::string data;
        std::string etag;
        std::string blake3;
    };

    explicit FakeS3(std::string bucket = "photos") : m_bucket(std::move(bucket)) {
        // A kept-alive connection holds its pool thread, so this lets 16 client connections be
        // served side by side.
        m_server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        // Large parts must not be turned away for their size.
        m_server.set_payload_max_length(std::numeric_limits<size_t>::max());
        const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
            handle(request, response);
        };
        // httplib sends HEAD requests to the Get handlers too, with the method still "HEAD".
        m_server.Get(".*", handler);
        m_server.Put(".*", handler);
        m_server.Post(".*", handler);
        m_server.Delete(".*", handler);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Returning only when the server runs means that a client can connect at once, and that
        // stop() in the destructor has a running loop to end.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~FakeS3() {
        // listen_after_bind() returns only after stop(), so joining first would wait forever.
        m_server.stop();
        m_thread.join();
    }
    FakeS3(const FakeS3 &) = delete;
    FakeS3 &operator=(const FakeS3 &) = delete;

    int port() const { return m_port; }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // The hook is called with m_mutex held. It must not call the locking members of this class, or
    // it deadlocks, and while it sleeps every other request waits. The static error() takes no
    // lock and can be used in it.
    void setFault(Fault fault) {
        std::lock_guard lock(m_mutex);
        m_fault = std::move(fault);
    }
    // What GET ?location answers ("" for us-east-1).
    void setLocation(std::string location) {
        std::lock_guard lock(m_mutex);
        m_location = std::move(location);
    }
    // The etag is stored as given, not computed, so a test can plant any value.
    void putObject(const std::string &key, Object object) {
        std::lock_guard lock(m_mutex);
        m_objects[key] = std::move(object);
    }
    // Returns a copy, which later requests cannot change.
    std::optional<Object> object(const std::string &key) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_objects.find(key);
        if (it == m_objects.end())
            return std::nullopt;
        return it->second;
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    void clearSeen() {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }
    // Counts uploads begun but neither completed nor aborted, so 0 after a transfer shows that the
    // client left none behind.
    size_t openUploads() const {
        std::lock_guard lock(m_mutex);
        return m_uploads.size();
    }

    static Reply error(int status, const std::string &code) {
        return Reply{status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                                 "</Code><Message>fault</Message></Error>",
                     {}};
    }

private:
    // Lives from the initiating POST until it is completed or aborted. A part sent again under the
    // same number replaces the earlier bytes.
    struct Upload {
        std::string key;
        std::string blake3;
        std::map<int, std::string> parts; // number → bytes
    };

    static std::string md5(const std::string &data) {
        return s3::md5Hex(QByteArrayView(data.data(), static_cast<qsizetype>(data.size()))).toStdString();
    }
    // The 16 digest bytes themselves, not their 32 hex digits, as the multipart ETag is built from
    // these.
    static std::string md5Raw(const std::string &data) {
        return QByteArray::fromHex(QByteArray::fromStdString(md5(data))).toStdString();
    }

    void handle(const httplib::Request &request, httplib::Response &response) {
        Seen seen{request.method, request.target, std::string(), request.params, request.headers, request.body.size()};
        const std::string prefix = "/" + m_bucket;
        std::optional<Reply> reply;
        std::lock_guard lock(m_mutex);
        // The slash belongs to the match: "/photos/a/b.jpg" gives the key "a/b.jpg", while
        // "/photos2/x" does not match and leaves the key empty.
        if (request.path.rfind(prefix + "/", 0) == 0)
            seen.key = request.path.substr(prefix.size() + 1);
        // Recorded before the hook runs, so requests answered by a fault are counted as well.
        m_seen.push_back(seen);
        if (m_fault)
            reply = m_fault(seen);
        if (!reply) {
            // With an empty key, only the exact path "/photos" is the bucket; "/other/x" ends
            // here.
            if (request.path != prefix && seen.key.empty())
                reply = error(404, "NoSuchBucket");
            else if (seen.key.empty())
                reply = bucketRequest(seen);
            else
                reply = objectRequest(seen, request.body);
        }
        response.status = reply->status;
        for (const auto &[name, value] : reply->headers)
            response.set_header(name, value);
        if (reply->body.empty())
            return;
        if (request.method == "GET" && (reply->status < 200 || reply->status > 299)) {
            // Chunked, so that the server does not cut an error to the range asked for.
            auto body = std::make_shared<std::string>(reply->body);
            // The provider is called after this function has returned, so it shares ownership of
            // the text instead of pointing into `reply`.
            response.set_chunked_content_provider("application/xml", [body](size_t, httplib::DataSink &sink) {
                sink.write(body->data(), body->size());
                sink.done();
                return true;
            });
            return;
        }
        response.set_content(reply->body, "application/xml");
    }

    Reply bucketRequest(const Seen &seen) {
        if (seen.has("location"))
            return Reply{200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint>" + m_location +
                                  "</LocationConstraint>",
                         {}};
        // Any other request on the bucket itself succeeds with an empty body, whatever its method.
        return Reply{200, {}, {}};
    }

    Reply objectRequest(const Seen &seen, const std::string &body) {
        const std::string &method = seen.method;
        if (method == "GET" || method == "HEAD") {
            const auto it = m_objects.find(seen.key);
            if (it == m_objects.end())
                return error(404, "NoSuchKey");
            Reply reply{200, it->second.data, {{"ETag", "\"" + it->second.etag + "\""}}};
            if (!it->second.blake3.empty())
                reply.headers.emplace_back("x-amz-meta-blake3", it->second.blake3);
            // Only the one-byte range is answered here: 206 with the first byte, or with an empty
            // body if the object is empty. For any other Range this returns 200 and the full data.
            if (method == "GET" && seen.header("Range") == "bytes=0-0") {
                reply.status = 206;
                reply.body = it->second.data.substr(0, 1);
            }
            return reply;
        }
        // Must be tested before the plain PUT below, which would otherwise store the part as an
        // object under the key.
        if (method == "PUT" && seen.has("uploadId")) {
            const auto upload = m_uploads.find(seen.param("uploadId"));
            if (upload == m_uploads.end())
                return error(404, "NoSuchUpload");
            upload->second.parts[std::stoi(seen.param("partNumber"))] = body;
            return Reply{200, {}, {{"ETag", "\"" + md5(body) + "\""}}};
        }
        if (method == "PUT") {
            // Replaces an existing object of that key, including its blake3 value, which becomes
            // empty if the header is absent.
            m_objects[seen.key] = Object{body, md5(body), seen.header("x-amz-meta-blake3")};
            return Reply{200, {}, {{"ETag", "\"" + md5(body) + "\""}}};
        }
        if (method == "POST" && seen.has("uploads")) {
            // Ids with characters that must be encoded in a query.
            const std::string id = "up+" + std::to_string(++m_lastUpload) + "/x==";
            // The blake3 value comes with this first request and is kept here, as the object is
            // only created on completion. The counter never goes back, so an id is not reused
            // after an abort.
            m_uploads[id] = Upload{seen.key, seen.header("x-amz-meta-blake3"), {}};
            return Reply{200, "<InitiateMultipartUploadResult><Bucket>" + m_bucket + "</Bucket><Key>k</Key><UploadId>" +
                                  id + "</UploadId></InitiateMultipartUploadResult>",
                         {}};
        }
        if (method == "POST" && seen.has("uploadId")) {
            const auto upload = m_uploads.find(seen.param("uploadId"));
            if (upload == m_uploads.end())
                return error(404, "NoSuchUpload");
            // Expects each ETag right after its PartNumber, with nothing in between and the quotes
            // optional.
            static const std::regex part("<PartNumber>(\\d+)</PartNumber><ETag>\"?([0-9a-f]*)\"?</ETag>");
            std::string data, digests;
            int count = 0;
            // Parts are joined in the order the request lists them, not by number, and stored
            // parts that it does not list are left out.
            for (auto it = std::sregex_iterator(body.begin(), body.end(), part); it != std::sregex_iterator(); ++it) {
                const auto stored = upload->second.parts.find(std::stoi((*it)[1]));
                // Both the number and the digest must match what was stored. Returning here
                // changes nothing, as the data is gathered in locals: the upload stays open to be
                // completed again or aborted.
                if (stored == upload->second.parts.end() || md5(stored->second) != (*it)[2])
                    return error(400, "InvalidPart");
                data += stored->second;
                digests += md5Raw(stored->second);
                ++count;
            }
            // MD5 over the joined raw digests, then the part count: two parts give 32 bytes to
            // hash and the ending "-2".
            const std::string etag = md5(digests) + "-" + std::to_string(count);
            m_objects[upload->second.key] = Object{data, etag, upload->second.blake3};
            // Comes last because key and blake3 are read through this iterator, which erasing
            // makes invalid.
            m_uploads.erase(upload);
            return Reply{200, "<CompleteMultipartUploadResult><ETag>\"" + etag + "\"</ETag></CompleteMultipartUploadResult>",
                         {}};
        }
        if (method == "DELETE" && seen.has("uploadId")) {
            // erase() gives the number removed, so aborting an unknown or already finished upload
            // is a 404.
            if (m_uploads.erase(seen.param("uploadId")) == 0)
                return error(404, "NoSuchUpload");
            return Reply{204, {}, {}};
        }
        // Also reached by a DELETE without an uploadId, so stored objects cannot be deleted
        // through this service.
        return error(405, "MethodNotAllowed");
    }

    std::string m_bucket;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Guards the members below it. The bucket name and the port are set in the constructor before
    // the server thread starts and do not change afterwards, so they are read without it.
    mutable std::mutex m_mutex;
    Fault m_fault;
    std::string m_location;
    std::map<std::string, Object> m_objects;
    std::map<std::string, Upload> m_uploads;
    int m_lastUpload = 0;
    std::vector<Seen> m_seen;
};

} // namespace mv::test
