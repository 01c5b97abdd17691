#pragma once

#include <QString>

#include <optional>

namespace mv {

// Every path a transport is given (from templates, ingest sources, peers, servers)
// passes through here before a file is touched. A leading "/" means the
// destination's root. Answers the path relative to the root with "/" between
// segments, empty and "." segments dropped ("" is the root itself); none when it
// holds a ".." segment, NUL or another control character.
std::optional<QString> checkRemotePath(const QString &path);

// `path` under `basePath`: the base without its trailing "/"s, a "/", and the path
// without its leading "/"s; either alone when the other is empty.
QString joinRemotePath(const QString &basePath, const QString &path);

// `path` for a one-line message: control characters written as escapes.
QString printablePath(const QString &path);

} // namespace mv
