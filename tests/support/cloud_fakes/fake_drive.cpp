/*
 * Plays Google Drive's HTTP API for tests, with items and sessions in memory and file bytes below
 * a root directory. token() trades refresh tokens for access tokens; the other API routes first
 * use up scripted failures, then check the access token, then reach their handler. An upload
 * starts in openSession(), grows a part file through sessionPut() and becomes an item in
 * finalize(). Server threads and the test share this state under m_mutex. Helpers such as newId(),
 * resolveParent(), driveOf(), folderVisible(), itemJson() and finalize() take no lock themselves,
 * so a handler calls them with it held.
 */
#include "fake_drive.h"

#include "drive_query.h"

#include <algorithm>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace mv::fakes {
namespace {

// The id at the end is optional because sessions for new files and for existing ones live under
// different paths. The session itself is found by its upload_id parameter, not by the path.
const char *kSessionPath = R"(/upload/drive/v3/files(/[^/]+)?)";

// The message appears both at the top of the error and in its single detail entry, while the
// reason is only in the detail.
Json driveError(int code, const std::string &message, const std::string &reason) {
    Json detail = Json::object();
    detail["message"] = message;
    detail["domain"] = "global";
    detail["reason"] = reason;
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    error["errors"] = Json::array({detail});
    Json body = Json::object();
    body["error"] = error;
    return body;
}

void answerError(httplib::Response &response, int code, const std::string &message, const std::string &reason) {
    answerJson(response, code, driveError(code, message, reason));
}

void notFound(httplib::Response &response, const std::string &id) {
    answerError(response, 404, "File not found: " + id + ".", "notFound");
}

bool flag(const httplib::Request &request, const char *key) { return request.get_param_value(key) == "true"; }

// strtoul() gives 0 for text without a leading number, so an absent, zero or unreadable size all
// end in the fallback.
std::size_t pageSize(const httplib::Request &request, std::size_t fallback) {
    const std::string text = request.get_param_value("pageSize");
    const std::size_t size = text.empty() ? 0 : std::strtoul(text.c_str(), nullptr, 10);
    return size > 0 ? size : fallback;
}

// "bytes a-b/n" or "bytes */n".
struct ContentRange {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
    std::uint64_t total = 0;
};

std::optional<ContentRange> parseContentRange(const std::string &text) {
    static const std::regex star(R"(bytes \*/(\d+))");
    static const std::regex span(R"(bytes (\d+)-(\d+)/(\d+))");
    std::smatch m;
    ContentRange range;
    if (std::regex_match(text, m, star)) {
        range.total = std::stoull(m[1]);
        return range;
    }
    if (std::regex_match(text, m, span)) {
        range.bytes = std::make_pair(std::stoull(m[1]), std::stoull(m[2]));
        range.total = std::stoull(m[3]);
        // A reversed span is refused here because sessionPut() computes last - first + 1 on
        // unsigned numbers, which would wrap.
        if (range.bytes->second < range.bytes->first)
            return std::nullopt;
        return range;
    }
    return std::nullopt;
}

// The header names the last byte held, not the count: 262144 committed bytes give
// "bytes=0-262143". With nothing committed there is no such byte, so the header is left out.
void answerIncomplete(httplib::Response &response, std::uint64_t committed) {
    response.status = 308;
    if (committed > 0)
        response.set_header("Range", "bytes=0-" + std::to_string(committed - 1));
}

} // namespace

// Finished files lie in "content" under their item id, and open uploads in "parts" under their
// upload id. Both must exist before the first request, since the code that opens files in them
// doesn't create directories.
FakeDrive::FakeDrive(fs::path root) : m_root(std::move(root)) {
    fs::create_directories(m_root / "content");
    fs::create_directories(m_root / "parts");
    // This route has neither of the checks the others share: a client comes here to get its access
    // token, and scripted answers for it are held separately in m_nextTokenAnswer.
    route("POST", "/token", [this](const httplib::Request &q, httplib::Response &r, Body &b) { token(q, r, b); });
    // Both checks write their own answer when they stop a request, so the handler may run only if
    // neither did. The scripted failure comes first and is therefore used up even by a request
    // with a bad token.
    route("GET", "/drive/v3/files", [this](const httplib::Request &q, httplib::Response &r, Body &) {
        if (!scriptedFailure(q, r) && authorised(q, r))
            listFiles(q, r);
    });
    route("GET", R"(/drive/v3/files/([^/]+))", [this](const httplib::Request &q, httplib::Response &r, Body &) {
        if (!scriptedFailure(q, r) && authorised(q, r))
            getFile(q, r);
    });
    route("POST", "/drive/v3/files", [this](const httplib::Request &q, httplib::Response &r, Body &b) {
        if (!scriptedFailure(q, r) && authorised(q, r))
            createFolder(q, r, b);
    });
    route("POST", "/upload/drive/v3/files", [this](const httplib::Request &q, httplib::Response &r, Body &b) {
        if (!scriptedFailure(q, r) && authorised(q, r))
            openSession(q, r, b);
    });
    // The captured id reaches openSession() as matches[1]; the POST route above has no such group,
    // so the method is what tells the two apart there.
    route("PATCH", R"(/upload/drive/v3/files/([^/]+))", [this](const httplib::Request &q, httplib::Response &r, Body &b) {
        if (!scriptedFailure(q, r) && authorised(q, r))
            openSession(q, r, b);
    });
    // Session requests skip the access token check and the API failures. Their refusals are
    // scripted separately and applied inside sessionPut().
    route("PUT", kSessionPath, [this](const httplib::Request &q, httplib::Response &r, Body &b) { sessionPut(q, r, b); });
    route("DELETE", kSessionPath, [this](const httplib::Request &q, httplib::Response &r, Body &) { sessionDelete(q, r); });
    route("GET", "/drive/v3/about", [this](const httplib::Request &q, httplib::Response &r, Body &) {
        if (scriptedFailure(q, r) || !authorised(q, r))
            return;
        // The parameter has to be present, but its content doesn't filter the answer.
        if (q.get_param_value("fields").empty()) {
            answerError(r, 400, "The 'fields' parameter is required for this method.", "required");
            return;
        }
        std::lock_guard lock(m_mutex);
        Json quota = Json::object();
        // An unset value is left out of the answer altogether, not sent as null or zero.
        if (m_limit)
            quota["limit"] = *m_limit;
        if (m_usage)
            quota["usage"] = *m_usage;
        Json about = Json::object();
        about["storageQuota"] = quota;
        answerJson(r, 200, about);
    });
    route("GET", "/drive/v3/drives", [this](const httplib::Request &q, httplib::Response &r, Body &) {
        if (scriptedFailure(q, r) || !authorised(q, r))
            return;
        std::lock_guard lock(m_mutex);
        const std::size_t limit = pageSize(q, 10);
        Json drives = Json::array();
        // Walks the separate order list so that drives are answered in the order they were added.
        for (const std::string &id : m_sharedDriveOrder) {
            if (drives.size() >= limit)
                break;
            Json drive = Json::object();
            drive["id"] = id;
            drive["name"] = m_sharedDrives[id];
            drives.push_back(drive);
        }
        Json answer = Json::object();
        answer["drives"] = drives;
        answerJson(r, 200, answer);
    });
}

// A handler waiting in sessionPut() can't return while the hold is on, so it is lifted before the
// server is stopped. Stopping here matters as well: the route lambdas use this object's members,
// which are destroyed right after this body.
FakeDrive::~FakeDrive() {
    holdSessionRequests(false);
    stop();
}

void FakeDrive::addRefreshToken(const std::string &token) {
    std::lock_guard lock(m_mutex);
    m_refreshTokens.insert(token);
}

// Refresh tokens are left alone, so a client that gets a 401 can recover by asking for a new
// access token.
void FakeDrive::expireAccessTokens() {
    std::lock_guard lock(m_mutex);
    m_accessTokens.clear();
}

// Counts granted tokens only; scripted answers and refused requests in token() don't raise it.
int FakeDrive::tokensIssued() const {
    std::lock_guard lock(m_mutex);
    return m_issued;
}

// Serves one request, which token() answers before it looks at the form. A second call before that
// request replaces the first answer.
void FakeDrive::answerNextTokenRequest(int status, std::string body) {
    std::lock_guard lock(m_mutex);
    m_nextTokenAnswer = std::make_pair(status, std::move(body));
}

// From this offset on, a chunk is left unread and answered with the old committed count, so the
// upload makes no progress. An empty value ends the stall.
void FakeDrive::stallAt(std::optional<std::uint64_t> offset) {
    std::lock_guard lock(m_mutex);
    m_stallAt = offset;
}

// The lock is released before the waiting handlers are woken, so they can take it at once.
void FakeDrive::holdSessionRequests(bool on) {
    {
        std::lock_guard lock(m_mutex);
        m_hold = on;
    }
    m_released.notify_all();
}

// The next request for this session gets a 404, as if the server had forgotten it. An unknown id
// is ignored, and the error code keeps an already moved part file from throwing.
void FakeDrive::dropSession(const std::string &uploadId) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(uploadId);
    if (it == m_sessions.end())
        return;
    std::error_code ec;
    fs::remove(it->second.part, ec);
    m_sessions.erase(it);
}

// Adding a known id again changes its name but keeps its place in the order.
void FakeDrive::addSharedDrive(const std::string &id, const std::string &name) {
    std::lock_guard lock(m_mutex);
    if (!m_sharedDrives.count(id))
        m_sharedDriveOrder.push_back(id);
    m_sharedDrives[id] = name;
}

void FakeDrive::setQuota(std::optional<std::string> limit, std::optional<std::string> usage) {
    std::lock_guard lock(m_mutex);
    m_limit = std::move(limit);
    m_usage = std::move(usage);
}

// One counter serves every prefix and the upload ids too, so a number is not handed out twice.
// With prefix "file" and counter 7 the id is "file7xYz_-9".
std::string FakeDrive::newId(const char *prefix) { return prefix + std::to_string(m_nextId++) + "xYz_-9"; }

// The parent is taken on trust and not looked up, unlike in createFolder(), so a test can build a
// tree in whatever order it likes.
std::string FakeDrive::addFolder(const std::string &parent, const std::string &name, const std::string &driveId) {
    std::lock_guard lock(m_mutex);
    Item folder;
    folder.id = newId("fold");
    folder.name = name;
    folder.mimeType = kFolderType;
    folder.parent = resolveParent(parent);
    folder.driveId = driveId;
    m_items.push_back(folder);
    return folder.id;
}

std::string FakeDrive::addFile(const std::string &parent, const std::string &name, const std::string &content,
                               const std::string &driveId, Json appProperties) {
    std::lock_guard lock(m_mutex);
    Item file;
    file.id = newId("file");
    file.name = name;
    file.mimeType = "image/jpeg";
    file.parent = resolveParent(parent);
    file.driveId = driveId;
    file.appProperties = std::move(appProperties);
    const fs::path stored = m_root / "content" / file.id;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The digests below read it back from disk and would miss bytes still buffered.
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << content;
    file.size = content.size();
    file.md5 = fileDigest(stored, "md5");
    file.sha256 = fileDigest(stored, "sha256");
    m_items.push_back(file);
    return file.id;
}

// Returns a copy, so the caller can keep reading it after the lock is gone and the items have
// changed.
std::optional<FakeDrive::Item> FakeDrive::item(const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const Item &candidate : m_items) {
        if (candidate.id == id)
            return candidate;
    }
    return std::nullopt;
}

std::vector<FakeDrive::Item> FakeDrive::itemsNamed(const std::string &name) const {
    std::lock_guard lock(m_mutex);
    std::vector<Item> out;
    for (const Item &candidate : m_items) {
        if (candidate.name == name)
            out.push_back(candidate);
    }
    return out;
}

// Follows one name per round: "2024/May" first finds "2024" below the root, then "May" below the
// id just found. Trashed items are passed over, and of several with the same name the earliest one
// wins. An empty path looks for an item with an empty name.
std::optional<FakeDrive::Item> FakeDrive::itemAt(const std::string &rootId, const std::string &path) const {
    std::lock_guard lock(m_mutex);
    std::string parent = resolveParent(rootId);
    std::optional<Item> found;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        found.reset();
        for (const Item &candidate : m_items) {
            if (candidate.parent == parent && candidate.name == name && !candidate.trashed) {
                found = candidate;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        parent = found->id;
        start = end + 1;
    }
    return found;
}

// An id without stored content reads as an empty string, just like an empty file.
std::string FakeDrive::contentOf(const std::string &id) const {
    std::ifstream in(m_root / "content" / id, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tells an unknown session (-1) from one that has taken nothing yet (0). A finished session stays
// in the map, so its full size can still be read here.
std::int64_t FakeDrive::committed(const std::string &uploadId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(uploadId);
    return it == m_sessions.end() ? -1 : static_cast<std::int64_t>(it->second.committed);
}

std::vector<std::string> FakeDrive::sessionIds() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto &[id, session] : m_sessions)
        out.push_back(id);
    return out;
}

// Items store the real id of the root, never the alias, so an id from a request has to pass
// through here before it is compared with a parent.
std::string FakeDrive::resolveParent(const std::string &id) const { return id == "root" ? myDriveRoot() : id; }

// A shared drive's id also serves as the id of its top folder, hence the first check. An empty
// result means My Drive or an unknown folder.
std::string FakeDrive::driveOf(const std::string &folderId) const {
    if (m_sharedDrives.count(folderId))
        return folderId;
    for (const Item &candidate : m_items) {
        if (candidate.id == folderId)
            return candidate.driveId;
    }
    return std::string();
}

bool FakeDrive::allDrives(const httplib::Request &request) { return flag(request, "supportsAllDrives"); }

// A folder id that exists and that this request may name.
bool FakeDrive::folderVisible(const std::string &id, const httplib::Request &request) const {
    const std::string resolved = resolveParent(id);
    if (resolved == myDriveRoot())
        return true;
    if (m_sharedDrives.count(resolved))
        return allDrives(request);
    // The id of a plain file or a trashed folder falls through to false. A folder in a shared
    // drive counts only when the request declares support for such drives.
    for (const Item &candidate : m_items) {
        if (candidate.id == resolved && candidate.mimeType == kFolderType && !candidate.trashed)
            return candidate.driveId.empty() || allDrives(request);
    }
    return false;
}

// Takes effect at once. An empty path refuses calls to every API route; otherwise only requests
// with exactly this path use up the count.
void FakeDrive::refuseApiCalls(int times, Refusal refusal, std::string path) {
    std::lock_guard lock(m_mutex);
    m_apiRefusals = Refusals{times, refusal, 0, true, std::move(path)};
}

// With offset 0 the refusals start with the next session request; with a later offset they wait
// until a chunk starting there or beyond has been seen.
void FakeDrive::refuseSessionRequests(int times, Refusal refusal, std::uint64_t fromOffset) {
    std::lock_guard lock(m_mutex);
    m_sessionRefusals = Refusals{times, refusal, fromOffset, fromOffset == 0, {}};
}

// Once armed, the refusals stay armed whatever the offset. With two refusals from 262144, the
// chunk at 0 passes, the chunk at 262144 is refused, and so is the status request after it, though
// it has no offset. After that, requests pass again.
std::optional<FakeDrive::Refusal> FakeDrive::sessionRefusal(std::optional<std::uint64_t> offset) {
    std::lock_guard lock(m_mutex);
    Refusals &due = m_sessionRefusals;
    if (!due.armed && offset && *offset >= due.fromOffset)
        due.armed = true;
    if (!due.armed || due.times <= 0)
        return std::nullopt;
    --due.times;
    return due.refusal;
}

void FakeDrive::answerRefusal(httplib::Response &response, const Refusal &refusal) {
    if (refusal.status == 403)
        answerError(response, 403, "User Rate Limit Exceeded", "userRateLimitExceeded");
    else if (refusal.status == 429)
        answerError(response, 429, "Rate Limit Exceeded", "rateLimitExceeded");
    else
        answerError(response, refusal.status, "Backend Error", "backendError");
    // A negative value means no header at all, while 0 is sent and tells the client to retry at
    // once.
    if (refusal.retryAfter >= 0)
        response.set_header("Retry-After", std::to_string(refusal.retryAfter));
}

// Queued refusals go first. The answer without JSON is tried only when none of them applies, so
// that a client can also be shown an error body it can't parse.
bool FakeDrive::scriptedFailure(const httplib::Request &request, httplib::Response &response) {
    std::optional<Refusal> refusal;
    {
        std::lock_guard lock(m_mutex);
        if (m_apiRefusals.times > 0 && (m_apiRefusals.path.empty() || m_apiRefusals.path == request.path)) {
            --m_apiRefusals.times;
            refusal = m_apiRefusals.refusal;
        }
    }
    if (refusal) {
        answerRefusal(response, *refusal);
        return true;
    }
    // Reading and clearing in one step means that of two simultaneous requests only one gets this
    // failure.
    const int status = m_failWithoutJson.exchange(0);
    if (status == 0)
        return false;
    response.status = status;
    response.set_content("<html><body><h1>Bad Gateway</h1></body></html>", "text/html");
    return true;
}

bool FakeDrive::authorised(const httplib::Request &request, httplib::Response &response) {
    const std::string header = request.get_header_value("Authorization");
    {
        std::lock_guard lock(m_mutex);
        // rfind() from position 0 is a test for the prefix, and 7 is the length of "Bearer ". The
        // prefix is checked first, so substr() is not asked for a position past the end.
        if (!m_refuseAll && header.rfind("Bearer ", 0) == 0 && m_accessTokens.count(header.substr(7)))
            return true;
    }
    Json body = driveError(401,
                           "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                           "cookie or other valid authentication credential.",
                           "authError");
    body["error"]["status"] = "UNAUTHENTICATED";
    answerJson(response, 401, body);
    return false;
}

void FakeDrive::token(const httplib::Request &request, httplib::Response &response, Body &body) {
    const std::map<std::string, std::string> form = parseForm(body.text());
    // Noted before the request is judged, so a client that sends its secret is caught even when a
    // scripted answer or an error follows.
    if (form.count("client_secret"))
        m_sawSecret = true;
    std::lock_guard lock(m_mutex);
    if (m_nextTokenAnswer) {
        response.status = m_nextTokenAnswer->first;
        response.set_content(m_nextTokenAnswer->second, "application/json; charset=utf-8");
        m_nextTokenAnswer.reset();
        return;
    }
    // The order of the conditions matters: at() would throw for a missing key, so count() guards
    // it. The content type has to match exactly, and whichever condition fails, the error text is
    // the same.
    if (request.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        form.count("grant_type") == 0 || form.at("grant_type") != "refresh_token" || form.count("client_id") == 0) {
        Json error = Json::object();
        error["error"] = "invalid_request";
        error["error_description"] = "Required parameter is missing: grant_type";
        answerJson(response, 400, error);
        return;
    }
    const auto refresh = form.find("refresh_token");
    if (refresh == form.end() || !m_refreshTokens.count(refresh->second)) {
        Json error = Json::object();
        error["error"] = "invalid_grant";
        error["error_description"] = "Token has been expired or revoked.";
        answerJson(response, 400, error);
        return;
    }
    // The counter is raised first, so the first token ends in 1. Earlier tokens stay valid until
    // expireAccessTokens() clears them all.
    const std::string access = "ya29.fake-access-" + std::to_string(++m_issued);
    m_accessTokens.insert(access);
    Json granted = Json::object();
    granted["access_token"] = access;
    granted["expires_in"] = 3599;
    granted["scope"] = "https://www.googleapis.com/auth/drive.file";
    granted["token_type"] = "Bearer";
    answerJson(response, 200, granted);
}

// Writes only the names asked for, with four defaults when none are given. A folder has no size or
// digests, so those stay out even when requested, as do an empty driveId and empty appProperties.
Json FakeDrive::itemJson(const Item &item, const std::string &fields) const {
    const std::string wanted = fields.empty() ? "kind,id,name,mimeType" : fields;
    const bool folder = item.mimeType == kFolderType;
    Json out = Json::object();
    if (fieldWanted(wanted, "kind"))
        out["kind"] = "drive#file";
    if (fieldWanted(wanted, "id"))
        out["id"] = item.id;
    if (fieldWanted(wanted, "name"))
        out["name"] = item.name;
    if (fieldWanted(wanted, "mimeType"))
        out["mimeType"] = item.mimeType;
    if (fieldWanted(wanted, "parents"))
        out["parents"] = Json::array({item.parent});
    if (fieldWanted(wanted, "driveId") && !item.driveId.empty())
        out["driveId"] = item.driveId;
    // Drive sends 64-bit numbers as JSON strings, so a client has to parse this from text.
    if (!folder && fieldWanted(wanted, "size"))
        out["size"] = std::to_string(item.size);
    if (!folder && fieldWanted(wanted, "md5Checksum"))
        out["md5Checksum"] = item.md5;
    if (!folder && fieldWanted(wanted, "sha256Checksum") && !m_omitSha256)
        out["sha256Checksum"] = item.sha256;
    if (fieldWanted(wanted, "appProperties") && !item.appProperties.empty())
        out["appProperties"] = item.appProperties;
    return out;
}

void FakeDrive::listFiles(const httplib::Request &request, httplib::Response &response) {
    const std::optional<DriveQuery> query = DriveQuery::parse(request.get_param_value("q"));
    // An absent "q" arrives as empty text, which is no valid query either, so a listing without
    // one is refused.
    if (!query) {
        answerError(response, 400, "Invalid Value", "invalid");
        return;
    }
    const std::string corpora = request.get_param_value("corpora");
    // Both parameters are needed; either one alone leaves the search in My Drive.
    const bool everyDrive = flag(request, "includeItemsFromAllDrives") && allDrives(request);
    std::string onlyDrive;
    // driveId and corpora=drive are accepted only together: this branch refuses the corpora
    // without the id, the next one the id without the corpora.
    if (corpora == "drive") {
        onlyDrive = request.get_param_value("driveId");
        if (onlyDrive.empty() || !everyDrive) {
            answerError(response, 400,
                        "The includeItemsFromAllDrives parameter must be set to true when driveId is specified.",
                        "invalid");
            return;
        }
    } else if (!request.get_param_value("driveId").empty()) {
        answerError(response, 400, "The driveId parameter must be specified if and only if corpora is set to drive.",
                    "invalid");
        return;
    }
    std::lock_guard lock(m_mutex);
    // These pointers lead into m_items and hold only while the lock keeps the list from changing,
    // so the JSON is built before the function returns.
    std::vector<const Item *> found;
    for (const Item &candidate : m_items) {
        // With a chosen drive only its own items pass. Otherwise items of My Drive always pass,
        // and those of shared drives only if the request asked for every drive.
        if (!onlyDrive.empty() ? candidate.driveId != onlyDrive : (!candidate.driveId.empty() && !everyDrive))
            continue;
        if (query->name && candidate.name != *query->name)
            continue;
        if (query->parent && candidate.parent != resolveParent(*query->parent))
            continue;
        if (query->trashed && candidate.trashed != *query->trashed)
            continue;
        // One comparison covers both operators: for != mimeTypeEquals is false, so an item is
        // skipped exactly when its type is the named one.
        if (query->mimeType && (candidate.mimeType == *query->mimeType) != query->mimeTypeEquals)
            continue;
        found.push_back(&candidate);
    }
    // The stable sort keeps items with the same name in the order they were added, which makes the
    // answer repeatable. Other orderBy values leave the list unsorted.
    if (request.get_param_value("orderBy") == "name")
        std::stable_sort(found.begin(), found.end(), [](const Item *a, const Item *b) { return a->name < b->name; });
    const std::size_t limit = pageSize(request, 100);
    const std::string fields = innerFields(request.get_param_value("fields"));
    Json files = Json::array();
    for (const Item *item : found) {
        if (files.size() >= limit)
            break;
        files.push_back(itemJson(*item, fields));
    }
    Json answer = Json::object();
    answer["files"] = files;
    answerJson(response, 200, answer);
}

// An item in a shared drive that the request may not name gets the same 404 as an unknown id.
// Trashed items are still answered, since only a search filters on that.
void FakeDrive::getFile(const httplib::Request &request, httplib::Response &response) {
    const std::string id = request.matches[1];
    std::lock_guard lock(m_mutex);
    for (const Item &candidate : m_items) {
        if (candidate.id == id && (candidate.driveId.empty() || allDrives(request))) {
            answerJson(response, 200, itemJson(candidate, request.get_param_value("fields")));
            return;
        }
    }
    notFound(response, id);
}

void FakeDrive::createFolder(const httplib::Request &request, httplib::Response &response, Body &body) {
    // With exceptions turned off, broken JSON gives a discarded value. The object test has to come
    // before value(), which throws on other types; a missing name becomes null and so fails the
    // string test.
    const Json metadata = Json::parse(body.text(), nullptr, false);
    if (metadata.is_discarded() || !metadata.is_object() || !metadata.value("name", Json()).is_string()) {
        answerError(response, 400, "Invalid metadata", "invalid");
        return;
    }
    std::string parent = "root";
    // Only the first parent counts, and without one the item goes to My Drive's root.
    if (const Json parents = metadata.value("parents", Json::array()); parents.is_array() && !parents.empty())
        parent = parents.front().get<std::string>();
    std::lock_guard lock(m_mutex);
    if (!folderVisible(parent, request)) {
        notFound(response, parent);
        return;
    }
    Item item;
    item.id = newId("fold");
    item.name = metadata["name"].get<std::string>();
    // The type comes from the request, so metadata without one makes an ordinary item instead of a
    // folder.
    item.mimeType = metadata.value("mimeType", std::string("application/octet-stream"));
    item.parent = resolveParent(parent);
    item.driveId = driveOf(item.parent);
    m_items.push_back(item);
    answerJson(response, 200, itemJson(item, request.get_param_value("fields")));
}

void FakeDrive::openSession(const httplib::Request &request, httplib::Response &response, Body &body) {
    if (request.get_param_value("uploadType") != "resumable") {
        answerError(response, 400, "Unsupported upload type", "badRequest");
        return;
    }
    Json metadata = Json::object();
    // An empty body is allowed and leaves the metadata an empty object, which suits an update that
    // changes only the content.
    if (!body.text().empty()) {
        metadata = Json::parse(body.text(), nullptr, false);
        if (metadata.is_discarded() || !metadata.is_object()) {
            answerError(response, 400, "Invalid JSON payload received.", "parseError");
            return;
        }
    }
    Session session;
    session.metadata = metadata;
    session.fields = request.get_param_value("fields");
    // The announced size is optional. If given, sessionPut() holds each Content-Range total to it;
    // if not, the total is taken from the requests alone.
    if (const std::string length = request.get_header_value("X-Upload-Content-Length"); !length.empty())
        session.size = std::stoull(length);
    std::lock_guard lock(m_mutex);
    if (request.method == "PATCH") {
        const std::string id = request.matches[1];
        const auto existing = std::find_if(m_items.begin(), m_items.end(), [&](const Item &i) { return i.id == id; });
        if (existing == m_items.end() || (!existing->driveId.empty() && !allDrives(request))) {
            notFound(response, id);
            return;
        }
        // Remembering the id makes finalize() replace this item's content instead of creating
        // another item.
        session.existing = id;
        session.driveId = existing->driveId;
    } else {
        std::string parent = "root";
        if (const Json parents = metadata.value("parents", Json::array()); parents.is_array() && !parents.empty())
            parent = parents.front().get<std::string>();
        if (!folderVisible(parent, request)) {
            notFound(response, parent);
            return;
        }
        // The parent is written back already resolved and as a one-element array, because
        // finalize() reads the first entry without checking.
        session.metadata["parents"] = Json::array({resolveParent(parent)});
        session.driveId = driveOf(resolveParent(parent));
    }
    const std::string uploadId = "ABPtcPp" + std::to_string(m_nextId++) + "-secretUploadId";
    session.part = m_root / "parts" / uploadId;
    // Creates the part file empty. An upload of zero bytes never writes to it, yet finalize()
    // still has to hash and move it.
    std::ofstream(session.part, std::ios::binary | std::ios::trunc);
    m_sessions[uploadId] = session;
    response.status = 200;
    // Without the header the session exists, but the client has no address to continue it with.
    if (!m_omitLocation) {
        response.set_header("Location",
                            baseUrl() + request.path + "?uploadType=resumable&upload_id=" + uploadId);
    }
}

// Needs a session whose part file is complete. It stays in the map afterwards, so that a client
// that missed the final answer can ask again.
void FakeDrive::finalize(Session &session) {
    // The digests are taken before the item is touched, while the bytes still lie at the part
    // path; the rename below moves them away.
    const std::string md5 = fileDigest(session.part, "md5");
    const std::string sha256 = fileDigest(session.part, "sha256");
    Json properties = session.metadata.value("appProperties", Json::object());
    Item *target = nullptr;
    if (session.existing) {
        for (Item &candidate : m_items) {
            if (candidate.id == *session.existing)
                target = &candidate;
        }
    }
    // Reached for a new file, and also when the item to be updated is no longer in the list.
    if (!target) {
        Item item;
        item.id = newId("file");
        item.name = session.metadata.value("name", std::string("Untitled"));
        item.mimeType = session.metadata.value("mimeType", std::string("application/octet-stream"));
        item.parent = session.metadata["parents"].front().get<std::string>();
        item.driveId = session.driveId;
        m_items.push_back(item);
        target = &m_items.back();
    }
    // Merges key by key: properties the item already had stay unless the upload brings the same
    // key.
    for (const auto &[key, value] : properties.items())
        target->appProperties[key] = value;
    target->size = session.committed;
    target->md5 = md5;
    target->sha256 = sha256;
    // Replaces the content of an updated item in one step, and the part path stops existing.
    fs::rename(session.part, m_root / "content" / target->id);
    session.doneId = target->id;
}

// Works in two locked stages with the body read in between. The first copies the session, the
// range is then checked against that copy, and the second looks the session up again and commits.
// A slow upload therefore doesn't block the other requests.
void FakeDrive::sessionPut(const httplib::Request &request, httplib::Response &response, Body &body) {
    // The upload_id alone identifies the session. A client that also sends its token here is
    // counted and refused.
    if (request.has_header("Authorization")) {
        ++m_sessionAuth;
        answerError(response, 400, "Session requests take no Authorization header", "badRequest");
        return;
    }
    const std::string uploadId = request.get_param_value("upload_id");
    const std::optional<ContentRange> range = parseContentRange(request.get_header_value("Content-Range"));
    std::optional<std::uint64_t> start;
    if (range && range->bytes)
        start = range->bytes->first;
    const std::optional<Refusal> refusal = sessionRefusal(start);
    // A refusal marked afterTaking is put off to the end, but only for a request that carries
    // bytes; a status request has nothing to take and is refused at once.
    if (refusal && !(refusal->afterTaking && start)) {
        answerRefusal(response, *refusal);
        return;
    }
    Session snapshot;
    bool stalled = false;
    {
        std::unique_lock lock(m_mutex);
        if (m_hold) {
            ++m_held;
            // Waiting releases the lock, so holdSessionRequests() can get in to end the hold. The
            // condition is tested again on each wake-up, so a stray one doesn't let the request
            // through.
            m_released.wait(lock, [this] { return !m_hold; });
            --m_held;
        }
        // Looked up only after the wait, because the session may have been dropped while the
        // request was held.
        const auto it = m_sessions.find(uploadId);
        stalled = m_stallAt && range && range->bytes && range->bytes->first >= *m_stallAt;
        if (it == m_sessions.end()) {
            answerError(response, 404, "Not Found", "notFound");
            return;
        }
        snapshot = it->second;
    }
    // A finished session repeats its final answer whatever the range says, so a client that lost
    // the first one still learns the item's id.
    if (snapshot.doneId) {
        std::lock_guard lock(m_mutex);
        for (const Item &candidate : m_items) {
            if (candidate.id == *snapshot.doneId)
                answerJson(response, 200, itemJson(candidate, snapshot.fields));
        }
        return;
    }
    if (!range || (snapshot.size && range->total != *snapshot.size)) {
        answerError(response, 400, "Failed to parse Content-Range header.", "badContent");
        return;
    }
    std::uint64_t length = 0;
    if (range->bytes) {
        // Both ends are inclusive: "bytes 262144-599999/600000" is 337856 bytes long, and it is
        // the last chunk because 599999 + 1 equals the total.
        length = range->bytes->second - range->bytes->first + 1;
        const bool last = range->bytes->second + 1 == range->total;
        // A chunk has to begin exactly where the committed bytes end, so both a gap and a repeated
        // chunk are refused, as is one reaching past the total.
        if (range->bytes->first != snapshot.committed || range->bytes->second >= range->total) {
            answerError(response, 400,
                        "Invalid request. According to the Content-Range header, the upload offset is " +
                            std::to_string(range->bytes->first) + " byte(s), which exceeds already uploaded size of " +
                            std::to_string(snapshot.committed) + " byte(s).",
                        "badContent");
            return;
        }
        if (!last && length % kChunkUnit != 0) {
            answerError(response, 400,
                        "Invalid request. The number of bytes uploaded is required to be equal or greater than "
                        "262144, except for the final request (it's recommended to be the exact multiple of 262144).",
                        "badContent");
            return;
        }
        // Checked before the body is read, so a request that announces a different length leaves
        // the part file untouched.
        if (request.get_header_value("Content-Length") != std::to_string(length)) {
            answerError(response, 400, "Content-Length does not match Content-Range", "badContent");
            return;
        }
    } else if (!body.text().empty()) {
        answerError(response, 400, "A status request carries no bytes", "badContent");
        return;
    }
    std::uint64_t received = 0;
    if (length > 0 && !stalled) {
        bool written = false;
        // Writes after the bytes committed so far. If the chunk breaks off, the committed count
        // stays as it was and the client can send it again from the same offset.
        received = body.toFile(snapshot.part, snapshot.committed, &written);
        if (!written || received != length) {
            answerError(response, 400, "Incomplete chunk", "badContent");
            return;
        }
    }
    std::lock_guard lock(m_mutex);
    // The earlier iterator can't be reused: the session may have been dropped or deleted while the
    // body was arriving.
    const auto it = m_sessions.find(uploadId);
    if (it == m_sessions.end()) {
        answerError(response, 404, "Not Found", "notFound");
        return;
    }
    Session &session = it->second;
    if (received > 0) {
        std::uint64_t taken = received;
        // Works once and gives up the last unit of the chunk: of three units two are kept, of a
        // single one nothing. The client then has to go on from the Range header instead of from
        // what it sent.
        if (m_commitLess.exchange(false))
            taken = received > kChunkUnit ? received - kChunkUnit : 0;
        session.committed += taken;
        // Cuts the file back to the committed count, so bytes that were received but not taken
        // can't end up in the digests.
        fs::resize_file(session.part, session.committed);
    }
    if (session.committed == range->total && (!session.size || *session.size == range->total) &&
        (range->bytes ? range->bytes->second + 1 == range->total : true)) {
        finalize(session);
        for (const Item &candidate : m_items) {
            if (candidate.id == *session.doneId)
                answerJson(response, 200, itemJson(candidate, session.fields));
        }
    } else {
        answerIncomplete(response, session.committed);
    }
    // Taken, and then the answer lost.
    if (refusal) {
        // Clearing the headers also removes the Range header, which would reveal what was
        // committed. The session keeps its progress, so the client has to ask for the offset
        // before it goes on.
        response.headers.clear();
        response.body.clear();
        answerRefusal(response, *refusal);
    }
}

void FakeDrive::sessionDelete(const httplib::Request &request, httplib::Response &response) {
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(request.get_param_value("upload_id"));
    if (it == m_sessions.end()) {
        answerError(response, 404, "Not Found", "notFound");
        return;
    }
    std::error_code ec;
    // After a finished upload the part file has already been moved, so the error code absorbs its
    // absence and the item itself is kept.
    fs::remove(it->second.part, ec);
    m_sessions.erase(it);
    response.status = 499;
}

} // namespace mv::fakes
