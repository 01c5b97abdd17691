/*
 * Answers a handful of Dropbox API v2 calls from a local folder: account, space usage, metadata,
 * single uploads and upload sessions. Each handler first runs the same gate (scripted 500, token,
 * rate limit), and a check that fails has already written the answer, so the handler just returns.
 * Uploaded bytes go to a numbered file under "parts", and commit moves that file under "files" or
 * deletes it. A session is an entry in m_sessions whose received count must equal the offset in
 * the client's cursor. Settings, sessions and commits are guarded by m_mutex, which the helpers
 * take themselves and which is not held while a body is written to disk.
 */
#include "fake_dropbox.h"

#include <algorithm>
#include <fstream>
#include <locale>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace mv::fakes {
namespace {

// The summary is the slash-separated text form of the error, and the error is its tagged form.
// Callers must keep the two in step by hand.
Json errorBody(const std::string &summary, Json error) {
    Json body = Json::object();
    body["error_summary"] = summary;
    body["error"] = std::move(error);
    return body;
}

// Dropbox writes a union value as an object with a ".tag" key. Callers add the variant's own
// fields to the object they get back.
Json tagged(const std::string &tag) {
    Json value = Json::object();
    value[".tag"] = tag;
    return value;
}

// Used for the 400 and 500 answers, which carry plain text where the 401, 409 and 429 answers
// carry JSON.
void answerText(httplib::Response &response, int status, const std::string &text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

// "/a/b.jpg" with every segment a real name.
bool validPath(const std::string &path) {
    // Refuses the empty path and "/" as well, so the root folder itself has no valid path here.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    std::size_t start = 1;
    // Taking the last segment sets start to size + 1, which ends the loop. In "/a//b" the second
    // segment is empty and the path is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        // fileFor joins segments as given, so ".." would climb out of the files folder if it got
        // past this check.
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Appends one code point as one to four bytes. For U+00E9 the two-byte branch gives 0xC0 | 3 =
// 0xC3, then 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// `text` (UTF-8) in lower case, as the service compares names: ASCII by hand, the
// rest by the C.UTF-8 locale's rules; bytes that start no whole sequence stay.
std::string lower(const std::string &text) {
    // Built once, on first use. std::locale throws runtime_error when the system does not have the
    // named locale, and the classic locale then takes its place.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::runtime_error &) {
            return std::locale::classic();
        }
    }();
    const auto &ctype = std::use_facet<std::ctype<wchar_t>>(utf8);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes the lead byte announces. ASCII and stray continuation
        // bytes (0x80 to 0xBF) give 0 and are handled singly below.
        const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The second test catches a sequence cut off by the end of the text. Its bytes are copied
        // unchanged, one per round.
        if (extra == 0 || i + extra >= text.size()) {
            out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three further bytes. For C3 89 this is 3, the next byte makes it 0xC9, and lower case
        // turns that into 0xE9, written as C3 A9.
        char32_t code = c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        appendUtf8(out, static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(code))));
        i += extra + 1;
    }
    return out;
}

bool sameContent(const fs::path &a, const fs::path &b) {
    std::error_code ec;
    // Files of different length cannot match, so they are told apart without hashing either one.
    if (fs::file_size(a, ec) != fs::file_size(b, ec))
        return false;
    return fileDigest(a, "sha256") == fileDigest(b, "sha256");
}

// "a.jpg" → "a (n).jpg", "notes" → "notes (n)".
std::string renamed(const std::string &path, int n) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    // A dot counts as the start of an extension only from the second character of the last segment
    // on. "/a.b/notes" has its dot in the folder and "/.env" has it first in the name, so both get
    // the suffix at the very end, while "/x/a.jpg" becomes "/x/a (1).jpg".
    if (dot == std::string::npos || dot < slash + 2)
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

} // namespace

FakeDropbox::FakeDropbox(fs::path root) : m_root(std::move(root)) {
    // Folders that already exist are left as they are, so files already under the root are served
    // too.
    fs::create_directories(m_root / "files");
    fs::create_directories(m_root / "parts");
    route("POST", "/2/users/get_current_account",
          [this](const httplib::Request &q, httplib::Response &r, Body &body) {
              // The order matters: a request with a wrong token is turned away before it can use
              // up one of the scripted rate limits. The result of rpcArgs is tested only for
              // presence, so a null argument passes.
              if (failing(r) || !authorised(q, r) || limited(q, r) || !rpcArgs(q, r, body))
                  return;
              // Taken only after the gate, because authorised and limited lock m_mutex themselves.
              std::lock_guard lock(m_mutex);
              Json name = Json::object();
              name["given_name"] = "Ada";
              name["surname"] = "Lovelace";
              name["familiar_name"] = "Ada";
              name["display_name"] = m_displayName;
              name["abbreviated_name"] = "AL";
              Json account = Json::object();
              account["account_id"] = "dbid:fake";
              account["name"] = name;
              account["email"] = "ada@example.com";
              answerJson(r, 200, account);
          });
    route("POST", "/2/users/get_space_usage", [this](const httplib::Request &q, httplib::Response &r, Body &body) {
        if (failing(r) || !authorised(q, r) || limited(q, r) || !rpcArgs(q, r, body))
            return;
        std::lock_guard lock(m_mutex);
        Json allocation = tagged("individual");
        allocation["allocated"] = m_allocated;
        Json usage = Json::object();
        usage["used"] = m_used;
        usage["allocation"] = allocation;
        answerJson(r, 200, usage);
    });
    route("POST", "/2/files/get_metadata",
          [this](const httplib::Request &q, httplib::Response &r, Body &body) { metadata(q, r, body); });
    route("POST", "/2/files/upload",
          [this](const httplib::Request &q, httplib::Response &r, Body &body) { upload(q, r, body); });
    route("POST", "/2/files/upload_session/start",
          [this](const httplib::Request &q, httplib::Response &r, Body &body) { startSession(q, r, body); });
    route("POST", "/2/files/upload_session/append_v2",
          [this](const httplib::Request &q, httplib::Response &r, Body &body) { append(q, r, body); });
    route("POST", "/2/files/upload_session/finish",
          [this](const httplib::Request &q, httplib::Response &r, Body &body) { finish(q, r, body); });
}

// The path is the full request path, such as "/2/files/upload", and must match exactly. A new call
// replaces the earlier limit for that path, so times = 0 lifts it. A negative retryAfter leaves
// the waiting time out of the answer.
void FakeDropbox::rateLimit(const std::string &path, int times, int retryAfter, std::string reason) {
    std::lock_guard lock(m_mutex);
    m_limits[path] = Limit{times, retryAfter, std::move(reason)};
}

// Holds one fault at a time, so a second call replaces a pending one. It is spent by the next
// append that passes the gate and argument checks, whichever session that append names.
void FakeDropbox::breakSessionAtNextAppend(SessionFault fault) {
    std::lock_guard lock(m_mutex);
    m_fault = fault;
}

// Takes effect with the next check of a request's token; the former token gets a 401 from then on.
void FakeDropbox::setToken(std::string token) {
    std::lock_guard lock(m_mutex);
    m_token = std::move(token);
}

void FakeDropbox::setDisplayName(std::string name) {
    std::lock_guard lock(m_mutex);
    m_displayName = std::move(name);
}

void FakeDropbox::setSpace(std::int64_t used, std::int64_t allocated) {
    std::lock_guard lock(m_mutex);
    m_used = used;
    m_allocated = allocated;
}

// Finds the place on disk for a path, ignoring case, one segment at a time. With "photos" on disk,
// "/Photos/A.jpg" gives files/photos/A.jpg. Segments that match nothing keep the spelling asked
// for, so the result may not exist yet. It takes no lock, which lets commit and metadata call it
// while they hold m_mutex.
fs::path FakeDropbox::fileFor(const std::string &dropboxPath) const {
    fs::path at = m_root / "files";
    std::size_t start = 0;
    while (start < dropboxPath.size()) {
        std::size_t end = dropboxPath.find('/', start);
        if (end == std::string::npos)
            end = dropboxPath.size();
        const std::string segment = dropboxPath.substr(start, end - start);
        start = end + 1;
        // Skips the empty piece before the leading slash, so an empty path gives the files folder
        // itself.
        if (segment.empty())
            continue;
        fs::path next = at / segment;
        std::error_code ec;
        // An exact match wins, and the folder is scanned only when there is none.
        if (!fs::exists(next, ec) && fs::is_directory(at, ec)) {
            const std::string wanted = lower(segment);
            for (const fs::directory_entry &entry : fs::directory_iterator(at, ec)) {
                if (lower(entry.path().filename().string()) == wanted) {
                    next = entry.path();
                    break;
                }
            }
        }
        at = next;
    }
    return at;
}

bool FakeDropbox::hasFile(const std::string &dropboxPath) const { return fs::is_regular_file(fileFor(dropboxPath)); }

// Replaces the content of a file already there under any casing and keeps its name on disk;
// missing folders are made first.
void FakeDropbox::putFile(const std::string &dropboxPath, const std::string &bytes) {
    const fs::path file = fileFor(dropboxPath);
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes can be read as soon as the call returns.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Changes the first byte and nothing else, so the size stays the same while the content differs. A
// second call restores the file, since the same XOR undoes itself. A missing or empty file gives
// false.
bool FakeDropbox::alterFile(const std::string &dropboxPath) {
    std::fstream file(fileFor(dropboxPath), std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    if (!file || !file.get(c))
        return false;
    // A file stream needs a seek between a read and a write; this one also goes back to the byte
    // just read.
    file.seekp(0);
    file.put(static_cast<char>(c ^ 0x55));
    return true;
}

// Counts sessions started and not yet taken by a finish or removed by the "gone" fault. A session
// closed by a fault still counts.
std::size_t FakeDropbox::openSessions() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

// Draws from the same counter as the session ids, so starting a session uses two numbers. It locks
// m_mutex, so call it without holding the lock.
fs::path FakeDropbox::newPart() {
    std::lock_guard lock(m_mutex);
    return m_root / "parts" / (std::to_string(m_nextId++) + ".part");
}

// Nothing here resets the switch, so requests keep failing until it is turned off.
bool FakeDropbox::failing(httplib::Response &response) {
    if (!m_fail500)
        return false;
    answerText(response, 500, "Internal Server Error");
    return true;
}

bool FakeDropbox::limited(const httplib::Request &request, httplib::Response &response) {
    Limit limit;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_limits.find(request.path);
        // A used-up limit stays in the map with times at 0 and lets requests through.
        if (it == m_limits.end() || it->second.times <= 0)
            return false;
        --it->second.times;
        // Copied so that the answer can be built after the lock is released.
        limit = it->second;
    }
    Json reason = Json::object();
    reason["reason"] = tagged(limit.reason);
    // The waiting time goes out twice, in the JSON error here and in the Retry-After header below.
    if (limit.retryAfter >= 0)
        reason["retry_after"] = limit.retryAfter;
    answerJson(response, 429, errorBody(limit.reason + "/..", reason));
    if (limit.retryAfter >= 0)
        response.set_header("Retry-After", std::to_string(limit.retryAfter));
    return true;
}

bool FakeDropbox::authorised(const httplib::Request &request, httplib::Response &response) {
    std::string expected;
    {
        std::lock_guard lock(m_mutex);
        expected = "Bearer " + m_token;
    }
    // The whole header must match, including the word "Bearer" and the single space.
    if (request.get_header_value("Authorization") == expected)
        return true;
    answerJson(response, 401, errorBody("invalid_access_token/..", tagged("invalid_access_token")));
    return false;
}

// Reads the JSON arguments from the body. No value means a 400 has been written. A request with
// neither a body nor a Content-Type gives a null value, which suits the calls that take no
// arguments.
std::optional<Json> FakeDropbox::rpcArgs(const httplib::Request &request, httplib::Response &response, Body &body) {
    const std::string type = request.get_header_value("Content-Type");
    const std::string &text = body.text();
    if (type.empty() && text.empty())
        return Json();
    // Compares only the beginning, so "application/json; charset=utf-8" passes. In the message,
    // substr(3) drops "/2/" and leaves a name such as "files/get_metadata".
    if (type.rfind("application/json", 0) != 0) {
        answerText(response, 400,
                   "Error in call to API function \"" + request.path.substr(3) + "\": Bad HTTP \"Content-Type\" header: \"" +
                       type + "\".  Expecting one of \"application/json\", \"application/json; charset=utf-8\".");
        return std::nullopt;
    }
    // With exceptions off, bad input comes back as a discarded value. Any valid JSON passes, not
    // just objects, so callers must check the type themselves.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        answerText(response, 400,
                   "Error in call to API function \"" + request.path.substr(3) +
                       "\": request body: could not decode input as JSON");
        return std::nullopt;
    }
    return parsed;
}

// Reads the arguments from the Dropbox-API-Arg header, because the body of these calls is the
// file's bytes. Unlike rpcArgs, it wants the exact Content-Type and a JSON object.
std::optional<Json> FakeDropbox::contentArgs(const httplib::Request &request, httplib::Response &response) {
    const std::string function = request.path.substr(3);
    if (request.get_header_value("Content-Type") != "application/octet-stream") {
        answerText(response, 400,
                   "Error in call to API function \"" + function + "\": Bad HTTP \"Content-Type\" header: \"" +
                       request.get_header_value("Content-Type") + "\".  Expecting one of \"application/octet-stream\".");
        return std::nullopt;
    }
    const std::string arg = request.get_header_value("Dropbox-API-Arg");
    for (const char c : arg) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
        // test. 0x7F itself is refused too.
        if (static_cast<unsigned char>(c) >= 0x7F) {
            answerText(response, 400,
                       "Error in call to API function \"" + function +
                           "\": HTTP header \"Dropbox-API-Arg\": must be ASCII; escape other characters as \\uXXXX");
            return std::nullopt;
        }
    }
    Json parsed = Json::parse(arg, nullptr, false);
    // A missing header reads as empty text, which does not parse, so it ends here as well. Callers
    // rely on getting an object when they look up fields with value().
    if (parsed.is_discarded() || !parsed.is_object()) {
        answerText(response, 400,
                   "Error in call to API function \"" + function +
                       "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
        return std::nullopt;
    }
    return parsed;
}

// Judges by the declared Content-Length, before the body is stored. Exactly kMaxBody is still
// accepted, and a request that declares no length passes.
bool FakeDropbox::bodyTooLarge(const httplib::Request &request, httplib::Response &response) {
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || std::strtoull(length.c_str(), nullptr, 10) <= kMaxBody)
        return false;
    answerJson(response, 409, errorBody("payload_too_large/..", tagged("payload_too_large")));
    return true;
}

Json FakeDropbox::fileMetadata(const std::string &dropboxPath) const {
    const fs::path file = fileFor(dropboxPath);
    // Built from the path found on disk, so the answer shows the stored spelling and not the one
    // the client asked with.
    const std::string display = "/" + file.lexically_relative(m_root / "files").generic_string();
    Json meta = tagged(fs::is_directory(file) ? "folder" : "file");
    meta["name"] = file.filename().string();
    meta["path_lower"] = lower(display);
    meta["path_display"] = display;
    // Derived from the lower-case path, so the id survives a change of content but differs once
    // the file has another path.
    meta["id"] = "id:" + std::to_string(std::hash<std::string>()(lower(display)));
    if (fs::is_regular_file(file)) {
        // The times and the revision are fixed, so replacing a file shows only in its size and
        // content_hash.
        meta["client_modified"] = "2024-05-01T10:00:00Z";
        meta["server_modified"] = "2024-05-01T10:00:01Z";
        meta["rev"] = "015fa1e2b3c4d5e60000000001";
        meta["size"] = static_cast<std::int64_t>(fs::file_size(file));
        meta["is_downloadable"] = true;
        meta["content_hash"] = blockListDigest(file);
    }
    return meta;
}

// Missing fields fall back to mode "add" without autorename. A missing path becomes empty, which
// commit refuses as malformed.
FakeDropbox::Commit FakeDropbox::commitOf(const Json &args) {
    Commit info;
    info.path = args.value("path", std::string());
    info.mode = args.value("mode", std::string("add"));
    info.autorename = args.value("autorename", false);
    return info;
}

// Moves a finished part to its final place and returns the status and body to send. The part is
// used up either way: renamed on success, deleted on each refusal.
std::pair<int, Json> FakeDropbox::commit(const Commit &info, const fs::path &part) {
    auto fail = [&](const std::string &summary, Json error) {
        std::error_code ec;
        fs::remove(part, ec);
        return std::pair<int, Json>{409, errorBody(summary, std::move(error))};
    };
    if (!validPath(info.path)) {
        Json reason = tagged("path");
        reason["reason"] = tagged("malformed_path");
        return fail("path/malformed_path/..", reason);
    }
    // Held from the conflict checks to the rename, so two commits cannot settle on the same free
    // name.
    std::lock_guard lock(m_mutex);
    std::string path = info.path;
    fs::path target = fileFor(path);
    // A file where a folder of the path should be.
    for (fs::path up = target.parent_path(); up != m_root / "files" && up.has_relative_path(); up = up.parent_path()) {
        if (fs::is_regular_file(up)) {
            Json reason = tagged("path");
            Json conflict = tagged("conflict");
            conflict["conflict"] = tagged("file_ancestor");
            reason["reason"] = conflict;
            return fail("path/conflict/file_ancestor/..", reason);
        }
    }
    // A folder at the target is a conflict in every mode. A file is one only for "add" with
    // different bytes: the same bytes count as success, and other modes overwrite.
    if (fs::is_directory(target) || (info.mode == "add" && fs::exists(target) && !sameContent(target, part))) {
        if (!info.autorename || fs::is_directory(target)) {
            Json reason = tagged("path");
            Json conflict = tagged("conflict");
            conflict["conflict"] = tagged(fs::is_directory(target) ? "folder" : "file");
            reason["reason"] = conflict;
            return fail("path/conflict/file/..", reason);
        }
        for (int n = 1;; ++n) {
            // Numbers the path first asked for, not the last candidate, so the tries run "a
            // (1).jpg", "a (2).jpg" and so on until a name is free.
            const std::string candidate = renamed(info.path, n);
            if (!fs::exists(fileFor(candidate))) {
                path = candidate;
                target = fileFor(path);
                break;
            }
        }
    }
    fs::create_directories(target.parent_path());
    // Rename replaces a file already at the target, which is how an overwrite happens.
    fs::rename(part, target);
    return {200, fileMetadata(path)};
}

void FakeDropbox::metadata(const httplib::Request &request, httplib::Response &response, Body &body) {
    if (failing(response) || !authorised(request, response) || limited(request, response))
        return;
    const std::optional<Json> args = rpcArgs(request, response, body);
    if (!args)
        return;
    // Null when the arguments are no object or lack the key, which covers the null value rpcArgs
    // gives for an empty request.
    const Json *path = args->is_object() && args->contains("path") ? &args->at("path") : nullptr;
    if (!path || !path->is_string()) {
        answerText(response, 400,
                   "Error in call to API function \"files/get_metadata\": request body: missing required field 'path'");
        return;
    }
    const std::string asked = path->get<std::string>();
    if (!validPath(asked)) {
        Json error = tagged("path");
        error["path"] = tagged("malformed_path");
        answerJson(response, 409, errorBody("path/malformed_path/..", error));
        return;
    }
    // Covers both the existence check and the reading of the file, so no commit can change it in
    // between.
    std::lock_guard lock(m_mutex);
    if (!fs::exists(fileFor(asked))) {
        Json error = tagged("path");
        error["path"] = tagged("not_found");
        answerJson(response, 409, errorBody("path/not_found/..", error));
        return;
    }
    answerJson(response, 200, fileMetadata(asked));
}

void FakeDropbox::upload(const httplib::Request &request, httplib::Response &response, Body &body) {
    if (failing(response) || !authorised(request, response) || limited(request, response) ||
        bodyTooLarge(request, response))
        return;
    const std::optional<Json> args = contentArgs(request, response);
    if (!args)
        return;
    // Tested after the arguments and before a part is made, so a refused upload stores nothing.
    // Session calls do not look at this switch.
    if (m_refuseUploads) {
        Json reason = tagged("path");
        reason["reason"] = tagged("insufficient_space");
        answerJson(response, 409, errorBody("path/insufficient_space/..", reason));
        return;
    }
    const Commit info = commitOf(*args);
    const fs::path part = newPart();
    bool written = false;
    // Runs without m_mutex, so a slow upload does not hold up other requests.
    body.toFile(part, 0, &written);
    if (!written) {
        answerText(response, 500, "could not store the upload");
        return;
    }
    const auto [status, answer] = commit(info, part);
    answerJson(response, status, answer);
}

void FakeDropbox::startSession(const httplib::Request &request, httplib::Response &response, Body &body) {
    if (failing(response) || !authorised(request, response) || limited(request, response) ||
        bodyTooLarge(request, response))
        return;
    // The arguments only have to be well formed; none of their fields is used.
    if (!contentArgs(request, response))
        return;
    const fs::path part = newPart();
    bool written = false;
    const std::uint64_t received = body.toFile(part, 0, &written);
    if (!written) {
        answerText(response, 500, "could not store the upload");
        return;
    }
    std::string id;
    {
        std::lock_guard lock(m_mutex);
        id = "AAAAAAAA-session-" + std::to_string(m_nextId++);
        // The first piece counts both as the total and as the last piece, so a lostPiece fault at
        // the first append takes the session back to 0.
        m_sessions[id] = Session{id, part, received, received};
    }
    Json answer = Json::object();
    if (!m_omitSessionId)
        answer["session_id"] = id;
    answerJson(response, 200, answer);
}

void FakeDropbox::applyFault(const std::string &sessionId) {
    std::lock_guard lock(m_mutex);
    // The fault is cleared at once, so it is spent even when the append names an unknown session.
    const std::optional<SessionFault> fault = std::exchange(m_fault, std::nullopt);
    const auto it = m_sessions.find(sessionId);
    if (!fault || it == m_sessions.end())
        return;
    Session &session = it->second;
    std::error_code ec;
    switch (*fault) {
    case SessionFault::lostPiece:
        // Forgets the latest piece. With 12 bytes received and a last piece of 4, the session goes
        // back to 8, and an append at 12 is told that 8 is correct. The min keeps the unsigned
        // count from wrapping below 0.
        session.received -= std::min(session.received, session.lastPiece);
        // Cuts the file to the same length, so the file and the count still agree when the piece
        // is sent again.
        fs::resize_file(session.part, session.received, ec);
        break;
    case SessionFault::closed:
        // The session stays in the map: appends are refused from now on, but a finish still works.
        session.closed = true;
        break;
    case SessionFault::gone:
        fs::remove(session.part, ec);
        m_sessions.erase(it);
        break;
    }
}

// The session a cursor names, when the cursor's offset is where it stands; an
// answer of the service's kind otherwise. A finish wraps its lookup error.
std::optional<FakeDropbox::Session> FakeDropbox::sessionAt(const Json &cursor, bool finishing,
                                                           httplib::Response &response) {
    const std::string id = cursor.value("session_id", std::string());
    const std::uint64_t offset = cursor.value("offset", std::uint64_t(0));
    auto refuse = [&](const std::string &summary, Json error) {
        // A finish reports several kinds of error, so the same lookup error is nested one level
        // deeper, in both the summary and the object.
        if (finishing) {
            Json failed = tagged("lookup_failed");
            failed["lookup_failed"] = std::move(error);
            answerJson(response, 409, errorBody("lookup_failed/" + summary, failed));
        } else {
            answerJson(response, 409, errorBody(summary, std::move(error)));
        }
        return std::nullopt;
    };
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return refuse("not_found/..", tagged("not_found"));
    if (it->second.closed && !finishing)
        return refuse("closed/..", tagged("closed"));
    if (it->second.received != offset) {
        Json error = tagged("incorrect_offset");
        // Tells the client where to resume.
        error["correct_offset"] = it->second.received;
        return refuse("incorrect_offset/..", error);
    }
    // A copy, so the caller can receive the body without the lock and without a reference into the
    // map.
    Session session = it->second;
    // A finish takes the session away before its body is read or committed. If the commit is then
    // refused, a second finish gets not_found.
    if (finishing)
        m_sessions.erase(it);
    return session;
}

void FakeDropbox::append(const httplib::Request &request, httplib::Response &response, Body &body) {
    if (failing(response) || !authorised(request, response) || limited(request, response) ||
        bodyTooLarge(request, response))
        return;
    const std::optional<Json> args = contentArgs(request, response);
    if (!args)
        return;
    const Json cursor = args->value("cursor", Json::object());
    // Must come before the lookup, so that this same append meets the broken session.
    applyFault(cursor.value("session_id", std::string()));
    const std::optional<Session> session = sessionAt(cursor, false, response);
    if (!session)
        return;
    bool written = false;
    const std::uint64_t received = body.toFile(session->part, session->received, &written);
    std::lock_guard lock(m_mutex);
    // Looked up again because the lock was released while the body came in, and the session may
    // have been removed meanwhile.
    if (auto it = m_sessions.find(session->id); it != m_sessions.end()) {
        it->second.received += received;
        it->second.lastPiece = received;
    }
    // Success is a JSON null, since this call has nothing to return.
    answerJson(response, 200, Json());
}

void FakeDropbox::finish(const httplib::Request &request, httplib::Response &response, Body &body) {
    if (failing(response) || !authorised(request, response) || limited(request, response) ||
        bodyTooLarge(request, response))
        return;
    const std::optional<Json> args = contentArgs(request, response);
    if (!args)
        return;
    std::optional<Session> session = sessionAt(args->value("cursor", Json::object()), true, response);
    if (!session)
        return;
    bool written = false;
    // The body of a finish is the last piece, written after the bytes already received; it may be
    // empty when the appends sent everything.
    body.toFile(session->part, session->received, &written);
    const auto [status, answer] = commit(commitOf(args->value("commit", Json::object())), session->part);
    answerJson(response, status, answer);
}

} // namespace mv::fakes
