#pragma once

// A local stand-in for the Dropbox API v2 as the destination uses it, on one
// loopback port for both the RPC and the content calls. Files live on disk under
// the root folder, named by their Dropbox path. It enforces what the service does:
// a Bearer token (401 otherwise); JSON bodies on RPC calls, where an empty one is
// refused; on content calls "application/octet-stream" and an all-ASCII
// Dropbox-API-Arg (its \u escapes decoded), bodies of at most 150 MiB, session
// offsets that match the bytes received (the documented append refusals
// incorrect_offset, closed and not_found); "add" with autorename stores a free name
// "a (1).jpg"; paths are compared without regard to case, the case first stored
// kept; metadata carries path_display, size and the content hash of what is
// stored. On demand it rate-limits calls with 429 and Retry-After.

#include "fake_http.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mv::fakes {

class FakeDropbox : public FakeHttpServer {
public:
    explicit FakeDropbox(std::filesystem::path root);
    ~FakeDropbox() override { stop(); } // before the members its handlers use go

    void setToken(std::string token);
    void setDisplayName(std::string name);
    // get_space_usage's "used" and "allocation"."allocated".
    void setSpace(std::int64_t used, std::int64_t allocated);

    // Switches for what the service does now and then.
    void refuseUploads(bool on) { m_refuseUploads = on; }  // /upload answers 409
    void omitSessionId(bool on) { m_omitSessionId = on; }   // start answers without "session_id"
    void failEverything(bool on) { m_fail500 = on; }        // every call answers 500

    // The next `times` calls to `path` ("/2/files/upload", …) answer 429 as the
    // service does when an account is used too fast: the reason in the JSON body,
    // `retryAfter` seconds in its "retry_after" and a Retry-After header (neither
    // when negative).
    void rateLimit(const std::string &path, int times, int retryAfter = 1,
                   std::string reason = "too_many_write_operations");

    // What the next append meets: the session lost its last piece (it answers
    // incorrect_offset with the offset it holds), was closed, or is gone (not_found).
    enum class SessionFault { lostPiece, closed, gone };
    void breakSessionAtNextAppend(SessionFault fault);

    // Where the file at a Dropbox path ("/Camera/a.jpg") is kept: each segment names
    // the entry already there whose name differs only in case, if there is one.
    std::filesystem::path fileFor(const std::string &dropboxPath) const;
    bool hasFile(const std::string &dropboxPath) const;
    // Stores `bytes` at a Dropbox path, making its folders.
    void putFile(const std::string &dropboxPath, const std::string &bytes);
    // Changes one byte of a stored file, keeping its size; false when it is not there.
    bool alterFile(const std::string &dropboxPath);
    // Upload sessions started and not finished.
    std::size_t openSessions() const;

    static constexpr std::uint64_t kMaxBody = 150ull * 1024 * 1024;

private:
    struct Session {
        std::string id;
        std::filesystem::path part;
        std::uint64_t received = 0;
        std::uint64_t lastPiece = 0;
        bool closed = false;
    };
    struct Limit {
        int times = 0;
        int retryAfter = 1;
        std::string reason;
    };
    struct Commit {
        std::string path;
        std::string mode;
        bool autorename = false;
    };

    bool authorised(const httplib::Request &request, httplib::Response &response);
    bool failing(httplib::Response &response);
    // Answers 429 when the request's route is rate-limited now.
    bool limited(const httplib::Request &request, httplib::Response &response);
    void applyFault(const std::string &sessionId);
    // The arguments of a content call, or none after answering 400.
    std::optional<Json> contentArgs(const httplib::Request &request, httplib::Response &response);
    // The JSON body of an RPC call, or none after answering 400.
    std::optional<Json> rpcArgs(const httplib::Request &request, httplib::Response &response, Body &body);
    bool bodyTooLarge(const httplib::Request &request, httplib::Response &response);
    std::optional<Session> sessionAt(const Json &cursor, bool finishing, httplib::Response &response);

    void upload(const httplib::Request &request, httplib::Response &response, Body &body);
    void startSession(const httplib::Request &request, httplib::Response &response, Body &body);
    void append(const httplib::Request &request, httplib::Response &response, Body &body);
    void finish(const httplib::Request &request, httplib::Response &response, Body &body);
    void metadata(const httplib::Request &request, httplib::Response &response, Body &body);

    // Moves `part` to the commit's path under the service's rules; answers the
    // status and body to send.
    std::pair<int, Json> commit(const Commit &info, const std::filesystem::path &part);
    static Commit commitOf(const Json &args);
    // The metadata of what is stored at `dropboxPath`, its path_display as stored.
    Json fileMetadata(const std::string &dropboxPath) const;
    std::filesystem::path newPart();

    const std::filesystem::path m_root;
    mutable std::mutex m_mutex;
    std::string m_token = "sl.fake-access-token";
    std::string m_displayName = "Ada Lovelace";
    std::int64_t m_used = 0;
    std::int64_t m_allocated = 2 * 1024ll * 1024 * 1024;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, Limit> m_limits;
    std::optional<SessionFault> m_fault;
    std::uint64_t m_nextId = 1;
    std::atomic<bool> m_refuseUploads{false};
    std::atomic<bool> m_omitSessionId{false};
    std::atomic<bool> m_fail500{false};
};

} // namespace mv::fakes
