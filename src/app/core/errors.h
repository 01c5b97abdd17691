#pragma once

// Typed errors that services throw and controllers and screens catch, log and turn
// into a message for the user.

#include <QString>

#include <exception>
#include <stdexcept>

namespace mv {

// The text of a caught error, for logs and messages: its what(), or "unknown error".
QString describeError(const std::exception_ptr &error);

// A file-system operation failed, with the path, the operating system's code and
// its text. The kind lets callers tell a path that is gone from other failures.
class FileSystemError : public std::runtime_error {
public:
    enum class Kind { Other, PathNotFound, PermissionDenied };

    // The kind and the OS text follow from the errno value `osCode`; 0 means no OS cause
    // and leaves the OS text empty.
    FileSystemError(const QString &message, const QString &path, int osCode);
    FileSystemError(const QString &message, const QString &path, int osCode, const QString &osMessage, Kind kind);

    const QString &message() const { return m_message; }
    const QString &path() const { return m_path; }
    int osCode() const { return m_osCode; }
    const QString &osMessage() const { return m_osMessage; }
    Kind kind() const { return m_kind; }

    static Kind kindForCode(int osCode);

private:
    QString m_message;
    QString m_path;
    int m_osCode = 0;
    QString m_osMessage;
    Kind m_kind = Kind::Other;
};

// Text that does not have the form it must have; `source` is the text itself.
class FormatError : public std::runtime_error {
public:
    FormatError(const QString &message, const QString &source);

    const QString &message() const { return m_message; }
    const QString &source() const { return m_source; }

private:
    QString m_message;
    QString m_source;
};

// An HTTP exchange that gave no usable answer: a status the caller treats as an
// error, or no answer at all (network failure, time-out, cancel, an answer too big).
// Texts carry the URL without user info or query, and never a header value.
class HttpError : public std::runtime_error {
public:
    enum class Kind { Status, Network, Timeout, Cancelled, TooLarge };

    // `reason` is the short cause ("connection refused"); for Status it may be empty.
    HttpError(Kind kind, const QString &reason, const QString &url, int status = 0, const QString &bodyExcerpt = {});

    Kind kind() const { return m_kind; }
    // The status answered; 0 when no answer came.
    int status() const { return m_status; }
    const QString &reason() const { return m_reason; }
    // The start of the answer's body, as one line of text.
    const QString &bodyExcerpt() const { return m_bodyExcerpt; }
    // The request's URL without user info, query or fragment.
    const QString &url() const { return m_url; }

private:
    Kind m_kind;
    QString m_reason;
    QString m_url;
    int m_status = 0;
    QString m_bodyExcerpt;
};

// An operation called on an object whose state does not allow it (a closed hasher).
class StateError : public std::logic_error {
public:
    explicit StateError(const QString &message);

    const QString &message() const { return m_message; }

private:
    QString m_message;
};

} // namespace mv
