/*
 * Builds the what() text of typed exceptions and keeps the parts of that text as fields, so a
 * catcher can print one line or decide on the parts. Local helpers compose the line from the
 * constructor's arguments, because the base class is built before the members exist. For a
 * file-system failure one errno value yields both the OS text and the kind. describeError works
 * the other way, turning a caught exception back into text.
 */
#include "app/core/errors.h"

#include <cerrno>
#include <cstring>

namespace mv {

QString describeError(const std::exception_ptr &error) {
    try {
        // Rethrowing is the way to reach the exception's type. The pointer must not be null, since
        // rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

namespace {

QString osText(int code) {
    // Code 0 is no failure: the C library calls it "Success", which is no cause to show.
    if (code == 0)
        return {};
    char buf[256];
    // The GNU strerror_r answers a pointer that may or may not be buf.
    return QString::fromLocal8Bit(::strerror_r(code, buf, sizeof buf));
}

// Empty parts are left out: "Cannot open", "/a/b" and code 2 give "Cannot open: /a/b (No such file
// or directory, errno 2)", while code 0 drops the bracket.
std::string describe(const QString &message, const QString &path, int osCode, const QString &osMessage) {
    QString text = message;
    if (!path.isEmpty())
        text += QStringLiteral(": ") + path;
    if (osCode != 0)
        text += QStringLiteral(" (%1, errno %2)").arg(osMessage).arg(osCode);
    return text.toStdString();
}

} // namespace

FileSystemError::FileSystemError(const QString &message, const QString &path, int osCode)
    : FileSystemError(message, path, osCode, osText(osCode), kindForCode(osCode)) {}

FileSystemError::FileSystemError(const QString &message, const QString &path, int osCode, const QString &osMessage,
                                 Kind kind)
    : std::runtime_error(describe(message, path, osCode, osMessage)), m_message(message), m_path(path),
      m_osCode(osCode), m_osMessage(osMessage), m_kind(kind) {}

FileSystemError::Kind FileSystemError::kindForCode(int osCode) {
    switch (osCode) {
    case ENOENT:
    case ENOTDIR: // a folder on the way is now a file: the path is gone all the same
        return Kind::PathNotFound;
    case EACCES:
    case EPERM:
        return Kind::PermissionDenied;
    default:
        return Kind::Other;
    }
}

FormatError::FormatError(const QString &message, const QString &source)
    : std::runtime_error(message.toStdString()), m_message(message), m_source(source) {}

namespace {

std::string describeHttp(HttpError::Kind kind, const QString &reason, const QString &url, int status,
                         const QString &excerpt) {
    QString text;
    // Only this kind has a status to print, as in "HTTP 404 Not Found: no such item". For the
    // others the reason stands alone.
    if (kind == HttpError::Kind::Status) {
        text = QStringLiteral("HTTP %1").arg(status);
        if (!reason.isEmpty())
            text += QLatin1Char(' ') + reason;
        if (!excerpt.isEmpty())
            text += QStringLiteral(": ") + excerpt;
    } else {
        text = reason;
    }
    if (!url.isEmpty())
        text += QStringLiteral(" (%1)").arg(url);
    return text.toStdString();
}

} // namespace

HttpError::HttpError(Kind kind, const QString &reason, const QString &url, int status, const QString &bodyExcerpt)
    : std::runtime_error(describeHttp(kind, reason, url, status, bodyExcerpt)), m_kind(kind), m_reason(reason),
      m_url(url), m_status(status), m_bodyExcerpt(bodyExcerpt) {}

StateError::StateError(const QString &message)
    : std::logic_error(message.toStdString()), m_message(message) {}

} // namespace mv
