#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace mv {

// One resource of a WebDAV multistatus answer, from its propstats with a 2xx status.
struct DavResource {
    QString path; // the href's path, percent-decoded
    bool isCollection = false;
    std::optional<qint64> size;           // getcontentlength; none when absent or not a whole number >= 0
    std::optional<qint64> quotaAvailable; // quota-available-bytes, on the same terms
};

// Reads a 207 answer with namespaces resolved (any prefix for "DAV:"). Throws
// FormatError when it is not well-formed XML or not a DAV: multistatus.
std::vector<DavResource> parseMultistatus(const QByteArray &xml);

} // namespace mv
