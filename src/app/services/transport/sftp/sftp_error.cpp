#include "app/services/transport/sftp/sftp_error.h"

#include <array>

namespace mv {
namespace {

FileSystemError::Kind kindFor(unsigned long status) {
    switch (status) {
    case 2:  // no such file
    case 10: // no such path
        return FileSystemError::Kind::PathNotFound;
    case 3:  // permission denied
    case 12: // write protect
        return FileSystemError::Kind::PermissionDenied;
    default:
        return FileSystemError::Kind::Other;
    }
}

} // namespace

// The status text travels without an errno: the base prints "<text>: <path>".
SftpError::SftpError(unsigned long status, const QString &path)
    : FileSystemError(statusText(status), path, 0, statusText(status), kindFor(status)), m_status(status) {}

QString SftpError::statusText(unsigned long status) {
    static constexpr std::array<const char *, 22> kTexts{
        "Success",           "End of file",        "No such file",         "Permission denied",
        "Failure",           "Bad message",        "No connection",        "Connection lost",
        "Operation unsupported", "Invalid handle", "No such path",         "File already exists",
        "Write protected",   "No media",           "No space left on the server", "Quota exceeded",
        "Unknown principal", "Lock conflict",      "Folder not empty",     "Not a folder",
        "Invalid file name", "Too many symbolic links"};
    if (status < kTexts.size())
        return QString::fromLatin1(kTexts[status]);
    return QStringLiteral("SFTP status %1").arg(status);
}

} // namespace mv
