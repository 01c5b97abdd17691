/*
 * Turns a WebDAV multistatus body into a flat list of resources in one forward pass over the XML.
 * parseMultistatus checks the root, readResponse builds a resource from a response element, and
 * readProp fills a Props that is merged only under a 2xx status. They share one stream reader, so
 * each helper has to leave it at the end of the element it was given, or its caller would go on at
 * the wrong depth. An XML error makes the loops run out and is thrown after them.
 */
#include "app/services/transport/webdav/multistatus.h"

#include "app/core/errors.h"
#include "app/services/transport/http/url_text.h"

#include <QXmlStreamReader>

namespace mv {
namespace {

const QString kDav = QStringLiteral("DAV:");

// " 1024 " gives 1024; an empty text, "-1", "12kB" and a number too large for qint64 give none.
std::optional<qint64> wholeNumberText(const QString &text) {
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

// "HTTP/1.1 200 OK" → 200; 0 when unreadable.
int statusOf(const QString &line) {
    // simplified() folds runs of spaces, so the code is the second part even after a double space.
    const QStringList parts = line.simplified().split(QLatin1Char(' '));
    return parts.size() >= 2 ? parts[1].toInt() : 0;
}

bool isDav(const QXmlStreamReader &xml, QLatin1String name) {
    return xml.namespaceUri() == kDav && xml.name() == name;
}

// The properties of one propstat, applied only when its status is 2xx.
struct Props {
    bool isCollection = false;
    std::optional<qint64> size;
    std::optional<qint64> quota;
    int status = 0;
};

void readProp(QXmlStreamReader &xml, Props &props) {
    while (xml.readNextStartElement()) {
        if (isDav(xml, QLatin1String("resourcetype"))) {
            while (xml.readNextStartElement()) {
                if (isDav(xml, QLatin1String("collection")))
                    props.isCollection = true;
                // Steps past the child's end tag. Without it the next read would meet that tag and
                // end the loop one level too deep.
                xml.skipCurrentElement();
            }
        } else if (isDav(xml, QLatin1String("getcontentlength"))) {
            // Child elements are skipped here instead of raising an XML error that would fail the
            // whole answer.
            props.size = wholeNumberText(xml.readElementText(QXmlStreamReader::SkipChildElements));
        } else if (isDav(xml, QLatin1String("quota-available-bytes"))) {
            props.quota = wholeNumberText(xml.readElementText(QXmlStreamReader::SkipChildElements));
        } else {
            xml.skipCurrentElement();
        }
    }
}

void readResponse(QXmlStreamReader &xml, std::vector<DavResource> &out) {
    DavResource resource;
    bool hasHref = false;
    while (xml.readNextStartElement()) {
        if (isDav(xml, QLatin1String("href"))) {
            resource.path = decodeHrefPath(xml.readElementText(QXmlStreamReader::SkipChildElements));
            hasHref = true;
        } else if (isDav(xml, QLatin1String("propstat"))) {
            // Collected first and judged after the loop, since the status may stand after the
            // properties it applies to.
            Props props;
            while (xml.readNextStartElement()) {
                if (isDav(xml, QLatin1String("prop")))
                    readProp(xml, props);
                else if (isDav(xml, QLatin1String("status")))
                    props.status = statusOf(xml.readElementText(QXmlStreamReader::SkipChildElements));
                else
                    xml.skipCurrentElement();
            }
            // A server can list resourcetype under "200 OK" and a missing getcontentlength under
            // "404 Not Found"; the second block is then dropped. A block without a readable status
            // has 0 and is dropped too.
            if (props.status >= 200 && props.status < 300) {
                // Merged rather than assigned, since a later 2xx propstat may lack what an earlier
                // one gave.
                resource.isCollection = resource.isCollection || props.isCollection;
                if (props.size)
                    resource.size = props.size;
                if (props.quota)
                    resource.quotaAvailable = props.quota;
            }
        } else {
            xml.skipCurrentElement();
        }
    }
    // Without an href there is no path to know the resource by, so it is left out.
    if (hasHref)
        out.push_back(std::move(resource));
}

} // namespace

std::vector<DavResource> parseMultistatus(const QByteArray &body) {
    QXmlStreamReader xml(body);
    std::vector<DavResource> out;
    // An empty body fails here too, as it has no start element.
    if (!xml.readNextStartElement() || !isDav(xml, QLatin1String("multistatus")))
        throw FormatError(QStringLiteral("the server's answer is not a WebDAV multistatus"), QString::fromUtf8(body.left(200)));
    while (xml.readNextStartElement()) {
        if (isDav(xml, QLatin1String("response")))
            readResponse(xml, out);
        else
            xml.skipCurrentElement();
    }
    // Read to the end so that a broken tail is an error too.
    while (!xml.atEnd())
        xml.readNext();
    if (xml.hasError()) {
        throw FormatError(QStringLiteral("the server's WebDAV answer is not well-formed XML: %1").arg(xml.errorString()),
                          QString::fromUtf8(body.left(200)));
    }
    // Done last because the length and the collection mark may come from different propstats, in
    // either order.
    for (DavResource &resource : out) {
        if (resource.isCollection)
            resource.size.reset();
    }
    return out;
}

} // namespace mv
