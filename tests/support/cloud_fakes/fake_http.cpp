/*
 * Runs an HTTP server on a loopback port, in threads of its own, and keeps a record of the
 * requests its routes handled. A registered route wraps each request's content reader in a body
 * object, lets the handler work, uses up what the handler left unread, and only then records the
 * request. The request list is shared between server threads and the callers that inspect it, so a
 * mutex guards it. The remaining helpers compute file digests, write JSON answers and decode form
 * text.
 */
#include "fake_http.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace mv::fakes {
namespace {

// Bodies up to this size are recorded with their bytes.
constexpr std::uint64_t kRecordedBody = 64 * 1024;
// Received bytes are gathered into blocks this large before they are written.
constexpr std::size_t kWriteBlock = 1 << 20;

// pwrite may take fewer bytes than asked, so this advances pointer, size and offset until nothing
// is left. A call interrupted by a signal is repeated; a result of 0 counts as failure, since
// retrying it could loop forever.
bool writeAll(int fd, const char *data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct EvpFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

std::string hex(const unsigned char *data, unsigned int size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

int fromHex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it stands: "a%2Fb+c" gives "a/b c", while "50%"
// stays "50%".
std::string urlDecode(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && fromHex(text[i + 1]) >= 0 && fromHex(text[i + 2]) >= 0) {
            out += static_cast<char>(fromHex(text[i + 1]) * 16 + fromHex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// An item that was sent empty gives "", so it can be told from one that was absent.
std::string RecordedRequest::header(const std::string &name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
}

std::string RecordedRequest::param(const std::string &key) const {
    const auto it = params.find(key);
    return it == params.end() ? std::string("<none>") : it->second;
}

const std::string &Body::text() {
    // The reader can be run only once. Later calls return the kept text, and after toFile() or
    // drain() has consumed the body the text stays empty.
    if (!m_read && m_reader) {
        m_read = true;
        m_kept = true;
        (*m_reader)([this](const char *data, std::size_t size) {
            m_text.append(data, size);
            m_size += size;
            return true;
        });
    }
    return m_text;
}

std::uint64_t Body::toFile(const std::filesystem::path &file, std::uint64_t offset, bool *ok) {
    *ok = true;
    if (m_read && !m_kept)
        return 0;
    // There is no O_TRUNC, so bytes already in the file outside the written range survive. That
    // lets pieces of one file arrive in separate requests: 50 bytes at offset 100 fill positions
    // 100 to 149.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *ok = false;
        // The body still has to leave the connection, or its bytes would be taken for the start of
        // the next request.
        drain();
        return 0;
    }
    if (m_kept) {
        // Read already (a small body): what was kept goes to the file.
        *ok = writeAll(fd, m_text.data(), m_text.size(), offset);
        ::close(fd);
        return *ok ? m_text.size() : 0;
    }
    if (!m_reader) {
        ::close(fd);
        return 0;
    }
    m_read = true;
    std::string block;
    block.reserve(kWriteBlock);
    std::uint64_t at = offset;
    std::uint64_t written = 0;
    bool fine = true;
    auto flush = [&] {
        // After a failed write the blocks are still emptied, so the rest of the body is received
        // without piling up in memory.
        if (fine && !block.empty())
            fine = writeAll(fd, block.data(), block.size(), at);
        at += block.size();
        written += block.size();
        block.clear();
    };
    (*m_reader)([&](const char *data, std::size_t size) {
        m_size += size;
        block.append(data, size);
        if (block.size() >= kWriteBlock)
            flush();
        return true;
    });
    // Writes the last block, which is usually shorter than kWriteBlock.
    flush();
    ::close(fd);
    *ok = fine;
    return written;
}

void Body::drain() {
    if (m_read || !m_reader)
        return;
    m_read = true;
    (*m_reader)([this](const char *, std::size_t size) {
        // Counting here keeps the recorded body size complete even when the handler read nothing.
        m_size += size;
        return true;
    });
}

FakeHttpServer::FakeHttpServer() {
    // Six uploads, their lookups and a test's own requests at once.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    m_server.set_read_timeout(std::chrono::seconds(30));
    m_server.set_write_timeout(std::chrono::seconds(30));
    m_server.set_keep_alive_timeout(2);
    m_server.set_tcp_nodelay(true);
}

// The thread must be joined before m_thread is destroyed, because destroying a joinable
// std::thread ends the program. A second stop() after a derived class's own does nothing.
FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::start(int port) {
    if (port == 0) {
        m_port = m_server.bind_to_any_port("127.0.0.1");
    } else {
        m_port = m_server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // The port is bound before the thread starts, so a failure reaches the caller as an exception
    // and port() is already right when start() returns.
    if (m_port <= 0)
        throw std::runtime_error("the fake could not bind a port on 127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // Waits until the server is really running, so that a stop() straight after start() finds
    // something to stop.
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void FakeHttpServer::stop() {
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

std::string FakeHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests(const std::string &method, const std::string &path) const {
    std::vector<RecordedRequest> out;
    // The loop runs over a copy made under the lock, so its entries can be moved out without
    // touching the stored list.
    for (RecordedRequest &request : requests()) {
        if (request.method == method && request.path == path)
            out.push_back(std::move(request));
    }
    return out;
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void FakeHttpServer::record(const httplib::Request &request, const Body &body) {
    RecordedRequest recorded{request.method, request.path, request.target, request.params, request.headers,
                             std::string(), body.size()};
    // A larger body that a handler read with text() is recorded by its size alone.
    if (body.kept() && body.size() <= kRecordedBody)
        recorded.body = body.keptText();
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(recorded));
}

void FakeHttpServer::route(const std::string &method, const std::string &pattern, Handler handler) {
    if (method == "GET" || method == "DELETE") {
        auto plain = [this, handler](const httplib::Request &request, httplib::Response &response) {
            Body body(nullptr);
            handler(request, response, body);
            // Recording comes before the answer is sent, which httplib does once this returns. A
            // client that has its answer will therefore find its request in requests().
            record(request, body);
        };
        if (method == "GET")
            m_server.Get(pattern, plain);
        else
            m_server.Delete(pattern, plain);
        return;
    }
    auto reading = [this, handler](const httplib::Request &request, httplib::Response &response,
                                   const httplib::ContentReader &reader) {
        Body body(&reader);
        // Small bodies are read first, so that the record holds them whatever the
        // handler does with them.
        const std::string length = request.get_header_value("Content-Length");
        // Without a Content-Length, as with chunked bodies, nothing is read ahead and the handler
        // decides how the body is consumed.
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) <= kRecordedBody)
            body.text();
        handler(request, response, body);
        body.drain();
        record(request, body);
    };
    if (method == "POST")
        m_server.Post(pattern, reading);
    else if (method == "PUT")
        m_server.Put(pattern, reading);
    else
        m_server.Patch(pattern, reading);
}

// Any algorithm name other than "md5" selects SHA-256. The file is read in 4 MiB pieces, so its
// size doesn't affect memory use.
std::string fileDigest(const std::filesystem::path &file, const char *algorithm) {
    std::unique_ptr<EVP_MD_CTX, EvpFree> context(EVP_MD_CTX_new());
    const EVP_MD *md = std::string(algorithm) == "md5" ? EVP_md5() : EVP_sha256();
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
        return std::string();
    std::vector<char> buffer(4 << 20);
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0)
        EVP_DigestUpdate(context.get(), buffer.data(), n);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), out, &size);
    return hex(out, size);
}

std::string blockListDigest(const std::filesystem::path &file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in)
        return std::string();
    std::string concatenated;
    std::vector<char> block(4 << 20);
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), in.get());
        // A file of exactly 8 MiB ends with a read of 0 bytes, which must not add a digest of an
        // empty block.
        if (n > 0) {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EVP_Digest(block.data(), n, out, &size, EVP_sha256(), nullptr);
            // The raw 32 bytes are joined, not their hex form: a 10 MiB file has blocks of 4, 4
            // and 2 MiB, so the final hash covers 96 bytes.
            concatenated.append(reinterpret_cast<const char *>(out), size);
        }
        if (n < block.size())
            break;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(concatenated.data(), concatenated.size(), out, &size, EVP_sha256(), nullptr);
    return hex(out, size);
}

// Strings in the body must be valid UTF-8, as dump() throws otherwise.
void answerJson(httplib::Response &response, int status, const Json &body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

std::map<std::string, std::string> parseForm(const std::string &text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its
            // value. "a=1&b&a=2" gives a as "2" and b as empty: the last duplicate wins.
            out[urlDecode(pair.substr(0, eq))] = eq == std::string::npos ? std::string() : urlDecode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

} // namespace mv::fakes
