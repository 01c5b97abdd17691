#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace mv::ftp {

// "/" followed by `path` joined to `base` (joinRemotePath), every run of "/" made one.
QString absolutePath(const QString &base, const QString &path);

// "ftp://<host>:<port>/", port 0 meaning 21; none for a host or port that cannot
// stand in a URL (empty, blanks, control characters, URL delimiters).
std::optional<QByteArray> serverUrl(const QString &host, int port);

// The URL of an absolute path on the server: the server URL, "%2F" (so the walk
// starts at the root, not at the login folder), then every segment percent-encoded
// whole, so blanks, "#", "%", "?" and ";type=" stay part of the name. A folder's
// URL ends in "/".
QByteArray pathUrl(const QByteArray &server, const QString &absolute, bool folder);

} // namespace mv::ftp
