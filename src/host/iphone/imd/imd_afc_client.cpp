/*
 * Speaks the AFC packet protocol: a request is a fixed header with its parameters behind it, and
 * an answer is a status, data or a file handle. The public requests build their parameters and go
 * through exchange, which holds the lock from sending to the last byte received, so requests and
 * answers stay paired. The broken flag is kept under that lock; the cut flag is atomic, because
 * interrupt has to work while another thread waits inside exchange. A transport or framing failure
 * ends the connection, while an error status from the phone leaves it usable.
 */
#include "host/iphone/imd/imd_afc_client.h"

#include "host/iphone/imd/imd_channel.h"
#include "host/iphone/imd/imd_io.h"

#include <libimobiledevice/afc.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace mv::host::iphone {

namespace imd_afc {

constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};

// Lowest byte first, whatever the host's byte order: 40 is sent as hex 28 followed by seven zero
// bytes.
void putU64(std::string &out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t getU64(const char *p) {
    std::uint64_t v = 0;
    // Starts from the highest byte, the last one sent. The cast to unsigned char matters: a
    // negative char would be sign-extended and set all the bits above it.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// A status the phone sent, as one of ours: a code past the range of statuses is an
// unknown error, never a success.
Status phoneStatus(std::uint64_t code) {
    // Without the upper limit, hex 100000000 cut down to a 32-bit status would read as 0, success.
    if (code == 0 || code > static_cast<std::uint64_t>(std::numeric_limits<Status>::max()))
        return AFC_E_UNKNOWN_ERROR;
    return static_cast<Status>(code);
}

std::string pathParameter(const std::string &path) {
    std::string p(path);
    p.push_back('\0');
    return p;
}

} // namespace imd_afc

ImdAfcClient::ImdAfcClient(std::unique_ptr<ImdChannel> channel) : m_service(std::move(channel)) {}

Status ImdAfcClient::connect(idevice_private *device, std::uint16_t port, bool ssl, const TlsIdentity &identity,
                             TlsRange range, std::unique_ptr<ImdAfcClient> *client) {
    // Emptied first, so the caller holds a client only after a success.
    client->reset();
    if (!device || port == 0)
        return AFC_E_INVALID_ARG;
    std::unique_ptr<ImdChannel> channel = ImdChannel::open(device, port);
    if (!channel)
        return AFC_E_MUX_ERROR;
    if (ssl && !channel->startTls(identity, range))
        return AFC_E_MUX_ERROR;
    client->reset(new ImdAfcClient(std::move(channel)));
    return AFC_E_SUCCESS;
}

// The connection says no goodbye: the phone ends the service when it closes.
ImdAfcClient::~ImdAfcClient() = default;

void ImdAfcClient::interrupt() {
    // The flag is set before the cut, so a wait that the cut ends finds it and reports an
    // interruption, not a lost link. No lock is taken here, since a waiting exchange holds it.
    m_cut = true;
    m_service->cut();
}

bool ImdAfcClient::broken() const {
    // Waits for a running request to finish, as exchange keeps the lock throughout.
    std::lock_guard lock(m_mutex);
    return m_broken;
}

std::vector<std::string> ImdAfcClient::splitStrings(std::string_view bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos)
            break;
        // Two NULs in a row give an empty string: the bytes a, NUL, NUL, b yield "a" and "", and
        // the b is dropped.
        out.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Status ImdAfcClient::sendAll(const std::string &packet) {
    const auto send = [this](const char *data, std::uint32_t chunk, std::uint32_t *sent) {
        // The cut is tested before every chunk, so a long packet stops between two of them.
        return !m_cut && m_service->send(data, chunk, sent);
    };
    if (imd_io::sendAll(send, packet))
        return AFC_E_SUCCESS;
    return m_cut ? AFC_E_OP_INTERRUPTED : AFC_E_MUX_ERROR;
}

Status ImdAfcClient::receiveExactly(char *into, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    using imd_io::Call;
    const auto receive = [this](char *at, std::uint32_t chunk, std::uint32_t *got, unsigned int wait) {
        return m_cut ? Call::failed : m_service->receive(at, chunk, got, wait);
    };
    const imd_io::Outcome outcome = imd_io::receiveExactly(receive, into, n, deadline);
    // A cut connection reads as lost: the cut, not the phone, is the cause.
    if (m_cut && outcome != imd_io::Outcome::whole)
        return AFC_E_OP_INTERRUPTED;
    switch (outcome) {
    case imd_io::Outcome::whole:
        return AFC_E_SUCCESS;
    case imd_io::Outcome::timeout:
        return AFC_E_OP_TIMEOUT;
    default:
        return AFC_E_MUX_ERROR;
    }
}

Status ImdAfcClient::exchange(std::uint64_t operation, std::string_view params, std::size_t dataBound, char *into,
                              Answer *answer) {
    using namespace imd_afc;
    std::lock_guard lock(m_mutex);
    // Tested once the lock is held: a request that queued behind an interrupted one ends here
    // without sending.
    if (m_cut)
        return AFC_E_OP_INTERRUPTED;
    if (m_broken || !m_service)
        return AFC_E_MUX_ERROR;
    // Any failure below leaves the stream at an unknown place: the connection is done.
    auto fail = [this](Status status) {
        m_broken = true;
        return status;
    };

    // The answer has to carry this same number, so a stray answer to another request is not taken
    // for this one.
    const std::uint64_t number = ++m_packet;
    std::string packet;
    packet.reserve(kHeaderSize + params.size());
    packet.append(kMagic, sizeof kMagic);
    // Both lengths are equal because all the bytes after the header are parameters, with no
    // separate payload: a read has two 8-byte parameters, so both say 40 + 16 = 56.
    putU64(packet, kHeaderSize + params.size()); // entire length
    putU64(packet, kHeaderSize + params.size()); // this length
    putU64(packet, number);
    putU64(packet, operation);
    packet.append(params);
    if (const Status s = sendAll(packet); s != AFC_E_SUCCESS)
        return fail(s);

    // One deadline covers header and body together; it starts only after the request is sent.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    char header[kHeaderSize];
    if (const Status s = receiveExactly(header, sizeof header, deadline); s != AFC_E_SUCCESS)
        return fail(s);
    const std::uint64_t entire = getU64(header + 8);
    const std::uint64_t thisLength = getU64(header + 16);
    const std::uint64_t answerNumber = getU64(header + 24);
    answer->operation = getU64(header + 32);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || answerNumber != number || thisLength < kHeaderSize ||
        thisLength > entire)
        return fail(AFC_E_OP_HEADER_INVALID);

    // Cannot wrap: the checks above ensure 40 <= thisLength <= entire. An entire length of 48
    // leaves a body of 8 bytes, just enough for a status code.
    const std::uint64_t bodyLength = entire - kHeaderSize;
    const bool data = answer->operation == kData;
    const std::size_t bound = data ? dataBound : kMaxSmallAnswer;
    // Has to come before the resize and the receive: for a file read the bound is the size asked
    // for, which keeps the data within the caller's buffer.
    if (bodyLength > bound)
        return fail(data ? AFC_E_TOO_MUCH_DATA : AFC_E_OP_HEADER_INVALID);
    answer->length = static_cast<std::size_t>(bodyLength);
    char *target = nullptr;
    // Only file data goes to `into`; a status answering a read lands in the body and leaves the
    // caller's buffer alone.
    if (data && into) {
        target = into;
    } else {
        answer->body.resize(answer->length);
        target = answer->body.data();
    }
    if (const Status s = receiveExactly(target, answer->length, deadline); s != AFC_E_SUCCESS)
        return fail(s);

    // The whole answer has been received by now, so the stream stands at a packet boundary. The
    // errors below are returned without `fail`, and the next request can still be made.
    switch (answer->operation) {
    case kStatus: {
        if (answer->length < 8)
            return AFC_E_OP_HEADER_INVALID;
        const std::uint64_t code = getU64(answer->body.data());
        if (code != 0)
            return phoneStatus(code);
        // Drops the status code's own bytes, so that a success shows as an answer of length 0.
        answer->body.clear();
        answer->length = 0;
        return AFC_E_SUCCESS;
    }
    case kData:
    case kFileOpenResult:
        return AFC_E_SUCCESS;
    default:
        return AFC_E_OP_NOT_SUPPORTED;
    }
}

Status ImdAfcClient::listing(std::uint64_t operation, const std::string &path, std::vector<std::string> *items) {
    items->clear();
    Answer answer;
    const Status s = exchange(operation, imd_afc::pathParameter(path), kMaxListing, nullptr, &answer);
    if (s != AFC_E_SUCCESS)
        return s;
    if (answer.operation == kStatus)
        return AFC_E_SUCCESS; // success without data: nothing listed
    if (answer.operation != kData)
        return AFC_E_UNKNOWN_PACKET_TYPE;
    *items = splitStrings(answer.body);
    return AFC_E_SUCCESS;
}

Status ImdAfcClient::readDirectory(const std::string &path, std::vector<std::string> *names) {
    return listing(kReadDirectory, path, names);
}

Status ImdAfcClient::fileInfo(const std::string &path, std::vector<std::string> *pairs) {
    return listing(kGetFileInfo, path, pairs);
}

Status ImdAfcClient::fileOpen(const std::string &path, std::uint64_t mode, std::uint64_t *handle) {
    *handle = 0;
    std::string params;
    imd_afc::putU64(params, mode);
    params += imd_afc::pathParameter(path);
    Answer answer;
    // No data is expected here, hence the bound of 0: a data answer with any bytes breaks the
    // connection, and an empty one is refused by the type check below.
    const Status s = exchange(kFileOpen, params, 0, nullptr, &answer);
    if (s != AFC_E_SUCCESS)
        return s;
    if (answer.operation != kFileOpenResult)
        return AFC_E_UNKNOWN_PACKET_TYPE;
    if (answer.length < 8)
        return AFC_E_OP_HEADER_INVALID;
    *handle = imd_afc::getU64(answer.body.data());
    return AFC_E_SUCCESS;
}

Status ImdAfcClient::fileRead(std::uint64_t handle, char *buffer, std::uint32_t ask, std::uint32_t *got) {
    *got = 0;
    if (!buffer)
        return AFC_E_INVALID_ARG;
    // A larger wish is cut, not refused: asking for 10 MiB gets at most 4 MiB, and the caller has
    // to go on from `*got`.
    ask = std::min(ask, kMaxRead);
    // Nothing is sent for a zero ask; its `*got` of 0 looks just like the end of the file.
    if (ask == 0)
        return AFC_E_SUCCESS;
    std::string params;
    imd_afc::putU64(params, handle);
    imd_afc::putU64(params, ask);
    Answer answer;
    // The data lands in the caller's buffer, and no more of it than was asked.
    const Status s = exchange(kFileRead, params, ask, buffer, &answer);
    if (s != AFC_E_SUCCESS)
        return s;
    if (answer.operation == kStatus)
        return AFC_E_SUCCESS; // success without data: the end of the file
    // The length is at most `ask`, as exchange checked, so it fits the 32 bits of `*got`.
    if (answer.operation != kData)
        return AFC_E_UNKNOWN_PACKET_TYPE;
    *got = static_cast<std::uint32_t>(answer.length);
    return AFC_E_SUCCESS;
}

Status ImdAfcClient::fileClose(std::uint64_t handle) {
    std::string params;
    imd_afc::putU64(params, handle);
    Answer answer;
    const Status s = exchange(kFileClose, params, 0, nullptr, &answer);
    if (s != AFC_E_SUCCESS)
        return s;
    // Error statuses have already been returned above, so a status answer here means the handle
    // was closed.
    return answer.operation == kStatus ? AFC_E_SUCCESS : AFC_E_UNKNOWN_PACKET_TYPE;
}

} // namespace mv::host::iphone
