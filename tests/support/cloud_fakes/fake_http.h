#pragma once

// What the local fakes of the cloud services share: a cpp-httplib server on
// 127.0.0.1 in threads of its own, every request recorded as it came (the body
// only when it is small), bodies read through one helper that streams them to
// disk and always drains what a handler did not read, and the digests the
// services report. Plain C++ without GoogleTest, so that a program outside the
// tests (the upload benchmark's server) can run the fakes too.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mv::fakes {

using Json = nlohmann::ordered_json;

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path;   // decoded
    std::string target; // path and query as sent
    httplib::Params params;
    httplib::Headers headers;
    std::string body; // the body when it was read into memory; empty otherwise
    std::uint64_t bodySize = 0;

    // The header's value, or "<none>".
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const { return headers.count(name) > 0; }
    // The query item's value, or "<none>".
    std::string param(const std::string &key) const;
    bool hasParam(const std::string &key) const { return params.count(key) > 0; }
};

// A request body, read at most once by a handler; whatever is left is drained
// before the answer goes out, so the connection stays usable.
class Body {
public:
    explicit Body(const httplib::ContentReader *reader) : m_reader(reader) {}

    // The whole body (RPC calls, small JSON).
    const std::string &text();
    // Writes the body into `file` from `offset` on; answers the bytes written.
    // False in `ok` when the file could not be written.
    std::uint64_t toFile(const std::filesystem::path &file, std::uint64_t offset, bool *ok);
    void drain();
    std::uint64_t size() const { return m_size; }
    bool kept() const { return m_kept; }
    // What text() read; empty when it was not called.
    const std::string &keptText() const { return m_text; }

private:
    const httplib::ContentReader *m_reader;
    bool m_read = false;
    bool m_kept = false;
    std::string m_text;
    std::uint64_t m_size = 0;
};

class FakeHttpServer {
public:
    // Handlers for bodies: POST, PUT and PATCH.
    using Handler = std::function<void(const httplib::Request &, httplib::Response &, Body &)>;

    FakeHttpServer();
    // Derived fakes stop first, while the state their handlers use is still there.
    virtual ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer &) = delete;
    FakeHttpServer &operator=(const FakeHttpServer &) = delete;

    // Binds 127.0.0.1 (port 0: any free one) and serves in the background.
    void start(int port = 0);
    void stop();
    int port() const { return m_port; }
    // http://127.0.0.1:<port>
    std::string baseUrl() const;

    std::vector<RecordedRequest> requests() const;
    // Requests of one method to one decoded path.
    std::vector<RecordedRequest> requests(const std::string &method, const std::string &path) const;
    void clearRequests();

protected:
    void route(const std::string &method, const std::string &pattern, Handler handler);
    httplib::Server &server() { return m_server; }

private:
    void record(const httplib::Request &request, const Body &body);

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
};

// Hex digests of a whole file: "sha256" or "md5". Empty when it cannot be read.
std::string fileDigest(const std::filesystem::path &file, const char *algorithm);
// SHA-256 of the concatenated SHA-256 digests of the file's 4 MiB blocks, as hex.
std::string blockListDigest(const std::filesystem::path &file);

// The JSON text of `body`, compact.
void answerJson(httplib::Response &response, int status, const Json &body);

// Decoded "key=value&…" text (form bodies).
std::map<std::string, std::string> parseForm(const std::string &text);

} // namespace mv::fakes
