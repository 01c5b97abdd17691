/*
 * Speaks lockdown's request and answer protocol: XML property lists, each after a four-byte
 * length, over one ImdChannel. The public requests build a dictionary and pass it to exchange,
 * which sends it, receives one answer under m_mutex and turns an Error text into a status. Answers
 * are matched to requests by order alone, so a send or an answer that fails part way sets
 * m_broken, and later exchanges end before sending. startSession and stopSession also switch the
 * channel's encryption, under the same mutex.
 */
#include "host/iphone/imd/imd_lockdown_client.h"

#include "host/iphone/device_error.h"
#include "host/iphone/imd/imd_afc_client.h"
#include "host/iphone/imd/imd_io.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

namespace mv::host::iphone {
namespace {

constexpr std::uint16_t kLockdownPort = 62078;
const char *const kProtocolVersion = "2";

// A request with the fields every one carries.
plist_t request(const char *name) {
    plist_t dict = plist_new_dict();
    // The dictionary takes over each node set in it, so freeing the dictionary frees them all.
    plist_dict_set_item(dict, "Label", plist_new_string(ImdLockdownClient::kLabel));
    plist_dict_set_item(dict, "Request", plist_new_string(name));
    return dict;
}

// Shifts make the result independent of this computer's byte order: the bytes 00 00 01 2C give
// 300.
std::uint32_t bigEndian32(const unsigned char *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

ImdLockdownClient::ImdLockdownClient(std::unique_ptr<ImdChannel> channel, std::string udid)
    : m_channel(std::move(channel)), m_udid(std::move(udid)) {}

// Only opens the connection; nothing is sent, so success does not yet show that lockdown answers.
// `client` is emptied first and stays empty on every failure.
Status ImdLockdownClient::connect(idevice_private *device, const std::string &udid,
                                  std::unique_ptr<ImdLockdownClient> *client) {
    client->reset();
    if (!device)
        return LOCKDOWN_E_INVALID_ARG;
    std::unique_ptr<ImdChannel> channel = ImdChannel::open(device, kLockdownPort);
    if (!channel)
        return LOCKDOWN_E_MUX_ERROR;
    client->reset(new ImdLockdownClient(std::move(channel), udid));
    return LOCKDOWN_E_SUCCESS;
}

ImdLockdownClient::~ImdLockdownClient() {
    if (!m_broken && !m_cut)
        sendPlist(request("Goodbye"));
    // Tested again because sending the goodbye can itself break the connection. TLS ends after it,
    // so that the goodbye still travels inside the session's encryption.
    if (!m_broken && !m_cut)
        m_channel->endTls();
}

// Takes no mutex: exchange holds it while it waits for the phone, so locking here would wait for
// the very call that is to be ended.
void ImdLockdownClient::interrupt() {
    m_cut = true;
    m_channel->cut();
}

Status ImdLockdownClient::errorStatus(const std::string &error) {
    // The keys are views of string literals, which live as long as the program, and looking up a
    // std::string makes no copy.
    static const std::map<std::string_view, Status> kErrors = {
        {"InvalidResponse", LOCKDOWN_E_INVALID_RESPONSE},
        {"MissingKey", LOCKDOWN_E_MISSING_KEY},
        {"MissingValue", LOCKDOWN_E_MISSING_VALUE},
        {"GetProhibited", LOCKDOWN_E_GET_PROHIBITED},
        {"SetProhibited", LOCKDOWN_E_SET_PROHIBITED},
        {"RemoveProhibited", LOCKDOWN_E_REMOVE_PROHIBITED},
        {"ImmutableValue", LOCKDOWN_E_IMMUTABLE_VALUE},
        {"PasswordProtected", LOCKDOWN_E_PASSWORD_PROTECTED},
        {"UserDeniedPairing", LOCKDOWN_E_USER_DENIED_PAIRING},
        {"PairingDialogResponsePending", LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},
        {"MissingHostID", LOCKDOWN_E_MISSING_HOST_ID},
        {"InvalidHostID", LOCKDOWN_E_INVALID_HOST_ID},
        {"SessionActive", LOCKDOWN_E_SESSION_ACTIVE},
        {"SessionInactive", LOCKDOWN_E_SESSION_INACTIVE},
        {"MissingSessionID", LOCKDOWN_E_MISSING_SESSION_ID},
        {"InvalidSessionID", LOCKDOWN_E_INVALID_SESSION_ID},
        {"MissingService", LOCKDOWN_E_MISSING_SERVICE},
        {"InvalidService", LOCKDOWN_E_INVALID_SERVICE},
        {"ServiceLimit", LOCKDOWN_E_SERVICE_LIMIT},
        {"MissingPairRecord", LOCKDOWN_E_MISSING_PAIR_RECORD},
        {"SavePairRecordFailed", LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED},
        {"InvalidPairRecord", LOCKDOWN_E_INVALID_PAIR_RECORD},
        {"ServiceProhibited", LOCKDOWN_E_SERVICE_PROHIBITED},
        {"EscrowLocked", LOCKDOWN_E_ESCROW_LOCKED},
        {"PairingProhibitedOverThisConnection", LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION},
        {"FMiPProtected", LOCKDOWN_E_FMIP_PROTECTED},
        {"MCProtected", LOCKDOWN_E_MC_PROTECTED},
        {"MCChallengeRequired", LOCKDOWN_E_MC_CHALLENGE_REQUIRED},
    };
    // An Error text not in the table still becomes a failure, never a success.
    const auto it = kErrors.find(error);
    return it == kErrors.end() ? LOCKDOWN_E_UNKNOWN_ERROR : it->second;
}

// The connection cannot go on after a refusal. When the length was refused, for example, the body
// is still unread, and its first bytes would be taken for the next length.
Status ImdLockdownClient::refuse(const char *why) {
    m_broken = true;
    logLine("Murnavelle iPhone " + m_udid + ": lockdown answer refused, " + why);
    return LOCKDOWN_E_PLIST_ERROR;
}

Status ImdLockdownClient::sendPlist(plist_t requestNode) {
    // Takes the request at once, so it is freed on every way out.
    const usbmux::Plist owned(requestNode);
    const std::optional<std::string> xml = usbmux::toXml(requestNode);
    // Nothing has been sent yet, so the stream is still in step and m_broken stays as it was. The
    // bound also makes the cast to 32 bits below exact.
    if (!xml || xml->size() > kMaxAnswer)
        return LOCKDOWN_E_PLIST_ERROR;
    const auto length = static_cast<std::uint32_t>(xml->size());
    std::string frame;
    frame.reserve(4 + xml->size());
    // The highest byte goes first: a length of 1000 is sent as 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame += *xml;
    // The cut is looked at before each piece, so an interrupt also stops a long frame between two
    // sends.
    const auto send = [this](const char *data, std::uint32_t chunk, std::uint32_t *sent) {
        return !m_cut && m_channel->send(data, chunk, sent);
    };
    if (!imd_io::sendAll(send, frame)) {
        // Part of the frame may already be out, and a new request after it would be read as its
        // remainder.
        m_broken = true;
        return LOCKDOWN_E_MUX_ERROR;
    }
    return LOCKDOWN_E_SUCCESS;
}

// imd_io does the looping and the counting; this adds the check for a cut before each call and
// turns the outcome into a lockdown status. A closed connection and a cut both end as
// LOCKDOWN_E_MUX_ERROR.
Status ImdLockdownClient::receiveExactly(char *into, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    using imd_io::Call;
    const auto receive = [this](char *at, std::uint32_t chunk, std::uint32_t *got, unsigned int wait) {
        if (m_cut)
            return Call::failed;
        return m_channel->receive(at, chunk, got, wait);
    };
    switch (imd_io::receiveExactly(receive, into, n, deadline)) {
    case imd_io::Outcome::whole:
        return LOCKDOWN_E_SUCCESS;
    case imd_io::Outcome::timeout:
        return LOCKDOWN_E_RECEIVE_TIMEOUT;
    default:
        return LOCKDOWN_E_MUX_ERROR;
    }
}

Status ImdLockdownClient::receiveAnswer(usbmux::Plist *answer) {
    answer->reset();
    // One deadline covers the length and the body together, so a phone that sends a few bytes at a
    // time does not gain new time with the second part.
    const auto deadline = std::chrono::steady_clock::now() + ImdAfcClient::kAnswerTime;
    unsigned char prefix[4];
    if (const Status s = receiveExactly(reinterpret_cast<char *>(prefix), sizeof prefix, deadline); s != 0) {
        m_broken = true;
        return s;
    }
    const std::uint32_t length = bigEndian32(prefix);
    // Checked before the body is allocated: a length of FF FF FF FF would ask for about 4 GB.
    // 1,048,576 is the largest that passes.
    if (length == 0 || length > kMaxAnswer)
        return refuse("its length is out of bounds");
    std::string body(length, '\0');
    // After a timeout here the rest of the body may still arrive and would be read as the next
    // answer's length, so the connection is given up.
    if (const Status s = receiveExactly(body.data(), body.size(), deadline); s != 0) {
        m_broken = true;
        return s;
    }
    if (!usbmux::withinPlistBounds(body))
        return refuse("it is nested too deep or too large");
    *answer = usbmux::dictionaryFrom(body);
    if (!*answer)
        return refuse("it is not a dictionary");
    return LOCKDOWN_E_SUCCESS;
}

Status ImdLockdownClient::exchange(plist_t requestNode, usbmux::Plist *answer) {
    std::lock_guard lock(m_mutex);
    if (m_broken || m_cut) {
        // The request belongs to this method even when nothing is sent. Past this point sendPlist
        // frees it.
        plist_free(requestNode);
        return LOCKDOWN_E_MUX_ERROR;
    }
    if (const Status s = sendPlist(requestNode); s != 0)
        return s;
    if (const Status s = receiveAnswer(answer); s != 0)
        return s;
    // The answer has been read whole by now, so a refusal leaves the stream in step and the next
    // request can use the same connection.
    if (const std::optional<std::string> error = usbmux::stringItem(answer->get(), "Error"))
        return errorStatus(*error);
    return LOCKDOWN_E_SUCCESS;
}

// An answer without a Type text is a success with an empty string, so the caller has to compare
// the text itself.
Status ImdLockdownClient::queryType(std::string *type) {
    type->clear();
    usbmux::Plist answer;
    if (const Status s = exchange(request("QueryType"), &answer); s != 0)
        return s;
    *type = usbmux::stringItem(answer.get(), "Type").value_or(std::string());
    return LOCKDOWN_E_SUCCESS;
}

Status ImdLockdownClient::getValue(const std::string &domain, const std::string &key, usbmux::Plist *value) {
    value->reset();
    plist_t r = request("GetValue");
    if (!domain.empty())
        plist_dict_set_item(r, "Domain", plist_new_string(domain.c_str()));
    if (!key.empty())
        plist_dict_set_item(r, "Key", plist_new_string(key.c_str()));
    usbmux::Plist answer;
    if (const Status s = exchange(r, &answer); s != 0)
        return s;
    plist_t item = plist_dict_get_item(answer.get(), "Value");
    // The phone can answer without an Error and still give no value; that becomes a status of its
    // own, and `value` stays empty.
    if (!item)
        return LOCKDOWN_E_MISSING_VALUE;
    // The item belongs to `answer`, which is freed on return, so the caller gets a copy.
    value->reset(plist_copy(item));
    return LOCKDOWN_E_SUCCESS;
}

Status ImdLockdownClient::setValue(const std::string &domain, const std::string &key, plist_t value) {
    plist_t r = request("SetValue");
    if (!domain.empty())
        plist_dict_set_item(r, "Domain", plist_new_string(domain.c_str()));
    // Unlike in getValue, the key is sent even when it is empty.
    plist_dict_set_item(r, "Key", plist_new_string(key.c_str()));
    // The value becomes part of the request and is freed with it, also when the exchange fails;
    // the caller must not free it.
    plist_dict_set_item(r, "Value", value);
    usbmux::Plist answer;
    return exchange(r, &answer);
}

// Takes `record` as part of the request. The answer carries nothing else that is used: no Error
// means the phone accepts the record.
Status ImdLockdownClient::validatePair(plist_t record) {
    plist_t r = request("ValidatePair");
    plist_dict_set_item(r, "PairRecord", record);
    plist_dict_set_item(r, "ProtocolVersion", plist_new_string(kProtocolVersion));
    usbmux::Plist answer;
    return exchange(r, &answer);
}

Status ImdLockdownClient::pair(plist_t record, std::optional<std::string> *escrowBag) {
    escrowBag->reset();
    plist_t r = request("Pair");
    plist_dict_set_item(r, "PairRecord", record);
    plist_dict_set_item(r, "ProtocolVersion", plist_new_string(kProtocolVersion));
    plist_t options = plist_new_dict();
    plist_dict_set_item(options, "ExtendedPairingErrors", plist_new_bool(1));
    plist_dict_set_item(r, "PairingOptions", options);
    usbmux::Plist answer;
    if (const Status s = exchange(r, &answer); s != 0)
        return s;
    // The bag is binary and may hold zero bytes, so it is copied by its length. Without one the
    // pairing still succeeds and `escrowBag` stays empty.
    if (plist_t bag = usbmux::itemOfType(answer.get(), "EscrowBag", PLIST_DATA)) {
        std::uint64_t length = 0;
        const char *bytes = plist_get_data_ptr(bag, &length);
        if (bytes)
            *escrowBag = std::string(bytes, length);
    }
    return LOCKDOWN_E_SUCCESS;
}

Status ImdLockdownClient::startSession(const std::string &hostId, const std::string &systemBuid,
                                       const TlsIdentity &identity, TlsRange range, std::string *sessionId) {
    sessionId->clear();
    plist_t r = request("StartSession");
    plist_dict_set_item(r, "HostID", plist_new_string(hostId.c_str()));
    if (!systemBuid.empty())
        plist_dict_set_item(r, "SystemBUID", plist_new_string(systemBuid.c_str()));
    usbmux::Plist answer;
    if (const Status s = exchange(r, &answer); s != 0)
        return s;
    const std::optional<std::string> id = usbmux::stringItem(answer.get(), "SessionID");
    // A success without a session id could not be stopped later, so it counts as a failure, before
    // any handshake begins.
    if (!id || id->empty())
        return LOCKDOWN_E_MISSING_SESSION_ID;
    std::uint8_t ssl = 0;
    // Without the flag `ssl` stays 0, and the session goes on without a handshake.
    if (plist_t flag = usbmux::itemOfType(answer.get(), "EnableSessionSSL", PLIST_BOOLEAN))
        plist_get_bool_val(flag, &ssl);
    if (ssl) {
        // exchange has released the mutex by now. It is taken again so that no other request is
        // sent while the handshake runs.
        std::lock_guard lock(m_mutex);
        if (!m_channel->startTls(identity, range)) {
            // After a half-done handshake there is no plain stream to go back to. The session id
            // stays empty, since it is stored only once the encryption stands.
            m_broken = true;
            logLine("Murnavelle iPhone " + m_udid + ": lockdown TLS handshake failed");
            return LOCKDOWN_E_SSL_ERROR;
        }
    }
    *sessionId = *id;
    return LOCKDOWN_E_SUCCESS;
}

// The request and its answer still travel encrypted; only then does TLS end. That happens whatever
// the status, and does nothing when the session was in the clear.
Status ImdLockdownClient::stopSession(const std::string &sessionId) {
    plist_t r = request("StopSession");
    plist_dict_set_item(r, "SessionID", plist_new_string(sessionId.c_str()));
    usbmux::Plist answer;
    const Status s = exchange(r, &answer);
    // Locked only after exchange has returned: it takes the same mutex, which a thread cannot lock
    // twice.
    std::lock_guard lock(m_mutex);
    m_channel->endTls();
    return s;
}

Status ImdLockdownClient::startService(const std::string &service, std::uint16_t *port, bool *ssl) {
    *port = 0;
    *ssl = false;
    plist_t r = request("StartService");
    plist_dict_set_item(r, "Service", plist_new_string(service.c_str()));
    usbmux::Plist answer;
    if (const Status s = exchange(r, &answer); s != 0)
        return s;
    const std::optional<std::uint64_t> number = usbmux::wholeNumber(plist_dict_get_item(answer.get(), "Port"));
    // Checked before the cast to 16 bits, where 65536 would wrap to 0. 65535 is the largest that
    // passes.
    if (!number || *number == 0 || *number > std::numeric_limits<std::uint16_t>::max())
        return LOCKDOWN_E_INVALID_SERVICE;
    *port = static_cast<std::uint16_t>(*number);
    std::uint8_t flag = 0;
    if (plist_t node = usbmux::itemOfType(answer.get(), "EnableServiceSSL", PLIST_BOOLEAN))
        plist_get_bool_val(node, &flag);
    *ssl = flag != 0;
    return LOCKDOWN_E_SUCCESS;
}

} // namespace mv::host::iphone
