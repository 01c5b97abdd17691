#pragma once

// A local stand-in for the Google Drive API v3 and Google's OAuth token endpoint
// ("/token" on the same port), as the destination uses them. File contents live
// on disk under the root folder, named by file id. It enforces what the service
// does: the refresh form (a client_secret is flagged), "invalid_grant" for an
// unknown refresh token, Bearer access tokens on API calls (401 with Drive's error
// JSON once they expire), both search query forms with their escapes (a stray
// quote is a 400), shared-drive items hidden without the all-drives keys,
// resumable sessions handed out through Location, chunks that start at the
// committed offset and, unless last, are a multiple of 256 KiB, 308 answers with
// "Range: bytes=0-<n−1>" (none at 0), final answers with id, size, md5Checksum and
// sha256Checksum. A session request that carries Authorization is refused and
// counted.

#include "fake_http.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mv::fakes {

class FakeDrive : public FakeHttpServer {
public:
    struct Item {
        std::string id;
        std::string name;
        std::string mimeType;
        std::string parent;
        std::string driveId; // a shared drive's id; empty in My Drive
        Json appProperties = Json::object();
        std::uint64_t size = 0;
        std::string md5;
        std::string sha256;
        bool trashed = false;
    };

    explicit FakeDrive(std::filesystem::path root);
    ~FakeDrive() override;

    static constexpr const char *kFolderType = "application/vnd.google-apps.folder";
    static constexpr std::uint64_t kChunkUnit = 256 * 1024;

    // The id that "root" stands for.
    std::string myDriveRoot() const { return "0AMyDriveRootFolder"; }
    // Refresh tokens the token endpoint accepts.
    void addRefreshToken(const std::string &token);
    // Every access token handed out so far is refused from now on.
    void expireAccessTokens();
    // How many access tokens the token endpoint handed out.
    int tokensIssued() const;
    // The next token request is answered this way instead.
    void answerNextTokenRequest(int status, std::string body);
    // A shared drive (its id is also its root folder's id).
    void addSharedDrive(const std::string &id, const std::string &name);
    // storageQuota: limit and usage as Drive writes them (text); no limit: none.
    void setQuota(std::optional<std::string> limit, std::optional<std::string> usage);

    // Items made by hand. Folders and files; a file gets the given content.
    std::string addFolder(const std::string &parent, const std::string &name, const std::string &driveId = {});
    std::string addFile(const std::string &parent, const std::string &name, const std::string &content,
                        const std::string &driveId = {}, Json appProperties = Json::object());
    std::optional<Item> item(const std::string &id) const;
    // Every item of that name, in creation order.
    std::vector<Item> itemsNamed(const std::string &name) const;
    // The item at a path of names from a root ("root" or a shared drive's id).
    std::optional<Item> itemAt(const std::string &rootId, const std::string &path) const;
    std::string contentOf(const std::string &id) const;

    // Switches.
    void commitLessOnce() { m_commitLess = true; }      // the next chunk: 256 KiB fewer taken than sent
    // Chunks that start at or past `offset` are answered 308 and dropped; none: taken.
    void stallAt(std::optional<std::uint64_t> offset);
    // Session requests wait, unanswered, until this is switched off again.
    void holdSessionRequests(bool on);
    int heldSessionRequests() const { return m_held; }
    // The session is gone: its address answers 404.
    void dropSession(const std::string &uploadId);
    // Every access token is refused, new ones too.
    void refuseAllTokens(bool on) { m_refuseAll = on; }
    void omitSha256(bool on) { m_omitSha256 = on; }     // metadata without sha256Checksum
    void omitLocation(bool on) { m_omitLocation = on; } // sessions open without a Location
    // The next API call answers `status` with a body that is no JSON.
    void failNextWithoutJson(int status) { m_failWithoutJson = status; }

    // How Drive refuses a request for now, with its error JSON: 500 or 503 (a server
    // error), 429, or 403 for the user's request rate (userRateLimitExceeded).
    struct Refusal {
        int status = 503;
        // Seconds in a Retry-After header; none when negative.
        int retryAfter = -1;
        // Session requests only: the chunk's bytes are taken first, so only the
        // answer is lost.
        bool afterTaking = false;
    };
    // The next `times` API calls (not the token endpoint) to `path`, or to any path
    // when it is empty, are refused so.
    void refuseApiCalls(int times, Refusal refusal, std::string path = {});
    // From the first chunk that starts at or past `fromOffset` on, the next `times`
    // session requests (chunks and state queries alike) are refused so.
    void refuseSessionRequests(int times, Refusal refusal, std::uint64_t fromOffset = 0);

    // Session requests that carried Authorization.
    int sessionRequestsWithAuthorization() const { return m_sessionAuth; }
    // Bytes committed to a session so far (by its upload id); -1 when unknown.
    std::int64_t committed(const std::string &uploadId) const;
    std::vector<std::string> sessionIds() const;
    // Every form the token endpoint got carried a client_secret.
    bool sawClientSecret() const { return m_sawSecret; }

private:
    struct Session {
        std::optional<std::string> existing; // the file whose content is replaced
        Json metadata;
        std::string driveId;
        std::optional<std::uint64_t> size; // X-Upload-Content-Length
        std::uint64_t committed = 0;
        std::filesystem::path part;
        std::string fields;
        std::optional<std::string> doneId;
    };

    struct Refusals {
        int times = 0;
        Refusal refusal;
        std::uint64_t fromOffset = 0;
        bool armed = false;
        std::string path;
    };

    bool authorised(const httplib::Request &request, httplib::Response &response);
    bool scriptedFailure(const httplib::Request &request, httplib::Response &response);
    // The refusal due for a session request that starts at `offset` (none for a state query).
    std::optional<Refusal> sessionRefusal(std::optional<std::uint64_t> offset);
    static void answerRefusal(httplib::Response &response, const Refusal &refusal);
    void token(const httplib::Request &request, httplib::Response &response, Body &body);
    void listFiles(const httplib::Request &request, httplib::Response &response);
    void getFile(const httplib::Request &request, httplib::Response &response);
    void createFolder(const httplib::Request &request, httplib::Response &response, Body &body);
    void openSession(const httplib::Request &request, httplib::Response &response, Body &body);
    void sessionPut(const httplib::Request &request, httplib::Response &response, Body &body);
    void sessionDelete(const httplib::Request &request, httplib::Response &response);

    // The item's metadata limited to `fields` ("id,size", "files(id,name)" inner list).
    Json itemJson(const Item &item, const std::string &fields) const;
    // Whether the request may see items of that drive.
    static bool allDrives(const httplib::Request &request);
    std::string resolveParent(const std::string &id) const;
    std::string driveOf(const std::string &folderId) const;
    bool folderVisible(const std::string &id, const httplib::Request &request) const;
    std::string newId(const char *prefix);
    void finalize(Session &session);

    const std::filesystem::path m_root;
    mutable std::mutex m_mutex;
    std::set<std::string> m_refreshTokens;
    std::set<std::string> m_accessTokens;
    int m_issued = 0;
    std::optional<std::pair<int, std::string>> m_nextTokenAnswer;
    std::map<std::string, std::string> m_sharedDrives; // id → name, in id order
    std::vector<std::string> m_sharedDriveOrder;
    std::optional<std::string> m_limit = std::string("16106127360");
    std::optional<std::string> m_usage = std::string("0");
    std::vector<Item> m_items;
    std::map<std::string, Session> m_sessions;
    std::uint64_t m_nextId = 1;
    std::atomic<bool> m_commitLess{false};
    std::optional<std::uint64_t> m_stallAt;
    bool m_hold = false;
    std::condition_variable m_released;
    std::atomic<int> m_held{0};
    std::atomic<bool> m_refuseAll{false};
    std::atomic<bool> m_omitSha256{false};
    std::atomic<bool> m_omitLocation{false};
    std::atomic<int> m_failWithoutJson{0};
    Refusals m_apiRefusals;
    Refusals m_sessionRefusals;
    std::atomic<int> m_sessionAuth{0};
    std::atomic<bool> m_sawSecret{false};
};

} // namespace mv::fakes
