#pragma once

#include <QString>

namespace mv {

// App's own files may hold host names, user names and what was sent where: they are
// readable by their owner only.

// Makes `folder` (and any missing parents, with the usual permissions) and closes
// `folder` itself to everyone but its owner (0700). Answers an error text, or empty.
QString makePrivateFolder(const QString &folder);

// Creates `path` empty with owner-only permissions (0600) when it does not exist; an
// existing file open to others is closed to them. Answers an error text, or empty.
QString makePrivateFile(const QString &path);

} // namespace mv
