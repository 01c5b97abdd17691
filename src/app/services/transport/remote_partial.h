#pragma once

#include <QString>

#include <optional>

namespace mv {

// Where an upload to a server folder (SFTP, FTP, WebDAV) writes before its copy is
// named: a partial beside the final name, "<name>.<16 hex>.murnavelle-partial",
// whose random part no other job or writer makes. The resume token
// "<kind>:<partial's relative path>" is kept before the partial exists, so a copy cut short
// (a failure, a stop, a kill) is carried on only in the partial this upload made,
// and a file under the final name is never taken for one's own.
struct RemotePartial {
    QString path;  // relative, in the folder of the final path
    QString token; // "<kind>:<partial's relative path>"
    bool resumed = false; // named by the request's token: the server may hold its start
};

// The partial for the checked relative `path`: the one `token` names when it is a
// partial token of `kind` (an old token, another kind's or a malformed one starts
// a new partial), else a new one. Its name takes at most `nameMax` UTF-8 bytes,
// the final name's stem cut where needed.
RemotePartial remotePartialFor(const QString &kind, const QString &path, const std::optional<QString> &token,
                               int nameMax = 255);

// The partial's relative path a token of `kind` names; none for a token that names
// none.
std::optional<QString> remotePartialOfToken(const QString &kind, const QString &token);

} // namespace mv
