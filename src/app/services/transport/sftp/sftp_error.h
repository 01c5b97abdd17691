#pragma once

#include "app/core/errors.h"

#include <QString>

#include <stdexcept>

namespace mv {

// The SFTP server answered a request with a status other than success. A file-system
// error, so callers treat it like one: "no such file" (and "no such path") has the
// kind PathNotFound, "permission denied" and "write protect" PermissionDenied.
class SftpError : public FileSystemError {
public:
    SftpError(unsigned long status, const QString &path);

    // The SFTP status code (2 = no such file, 3 = permission denied, ...).
    unsigned long status() const { return m_status; }

    // The wording of a status code, as servers commonly send it.
    static QString statusText(unsigned long status);

private:
    unsigned long m_status;
};

// The SSH connection failed under a request: lost, timed out or broken. The
// connection stays unusable until it is closed and opened again.
class SshConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace mv
