// Which peer a copy goes to and with what sign-in: a stored pair only for the
// address it was typed for, always sent when it matches; a prompt only when none
// matches and the peer requires a password.

#include "app/state/devices/copy_to_peer.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

// The tests follow a copy's sign-in from stored credentials to the destination that is sent.
// withCredentials stores a pair for a peer at its address, peerSignIn finds the peer and decides
// whether to send, ask or give up, and peerDestination turns that result into the copy's target.
Peer peer(const QString &host, bool required) {
    Peer p;
    p.id = QStringLiteral("A1B2");
    p.name = QStringLiteral("Studio");
    p.host = host;
    p.port = 5050;
    p.passwordRequired = required;
    return p;
}

TEST(CopyToPeer, SignInFollowsTheAddressAPairWasTypedFor)
{
    // Both maps hold the same pair for the same peer id. They differ only in the host, so a row
    // can fail to match for no other reason.
    const PeerCredentialMap forLoopback = withCredentials({}, peer("127.0.0.1", true), "ana", "s3cret");
    const PeerCredentialMap forOther = withCredentials({}, peer("127.0.0.2", true), "ana", "s3cret");
    using Step = PeerSignIn::Step;
    const struct {
        const char *what;
        QString sourceId;
        QList<Peer> peers;
        PeerCredentialMap credentials;
        Step step;
        // Whether a pair is expected, both in the sign-in and in the destination made from it.
        bool pair;
    } rows[] = {
        {"required, pair for its address: sent, no prompt", "peer:A1B2", {peer("127.0.0.1", true)}, forLoopback,
         Step::send, true},
        {"not required, pair for its address: sent all the same", "peer:A1B2", {peer("127.0.0.1", false)},
         forLoopback, Step::send, true},
        {"required, pair typed for another address: asked", "peer:A1B2", {peer("127.0.0.1", true)}, forOther,
         Step::ask, false},
        {"not required, no pair: none", "peer:A1B2", {peer("127.0.0.1", false)}, {}, Step::send, false},
        {"no longer discovered: nothing", "peer:A1B2", {}, forLoopback, Step::gone, false},
        {"another id: nothing", "peer:ZZ", {peer("127.0.0.1", false)}, {}, Step::gone, false},
        {"not a peer's source", "vol:/media/A1B2", {peer("127.0.0.1", false)}, {}, Step::gone, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const PeerSignIn in = peerSignIn(row.sourceId, row.peers, row.credentials);
        EXPECT_EQ(in.step, row.step);
        EXPECT_EQ(in.pair.has_value(), row.pair);
        // Built for every row, even when the peer is gone, so the sender's name and the missing
        // pair are checked there too.
        const PeerDestination d = peerDestination(in.peer, QStringLiteral("Laptop"), in.pair);
        EXPECT_EQ(d.senderName, QStringLiteral("Laptop"));
        EXPECT_EQ(d.user.has_value(), row.pair);
        // A missing password reads as an empty string, which lets one line cover the rows with and
        // without a pair.
        EXPECT_EQ(d.password.value_or(QString()), row.pair ? QStringLiteral("s3cret") : QString());
        // A step of gone has no discovered peer behind it, so its host means nothing.
        if (row.step != Step::gone)
            EXPECT_EQ(d.peer.host, QStringLiteral("127.0.0.1"));
    }
}

} // namespace
} // namespace mv
