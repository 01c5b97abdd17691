/*
 * Reads S3's answers and turns refused statuses into exceptions. checkS3 takes the service's code
 * from the body with s3ErrorCode and throws it inside an S3RefusedError. The code is found by
 * pattern, so a body that is not well-formed XML can still yield one. The two XML readers serve
 * callers that need to look into an answer, and give an empty string when they find nothing.
 */
#include "app/services/transport/s3/s3_error.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace mv {
namespace {

QString describeS3Error(const QString &what, int status, const QString &code) {
    QString text = QStringLiteral("S3 refused the %1: HTTP %2").arg(what).arg(status);
    if (!code.isEmpty())
        text += QLatin1Char(' ') + code;
    return text;
}

} // namespace

// The message is built once and stored, so the pointer what() returns lives as long as the error.
// The code goes to the base class as its reason, where code() reads it.
S3RefusedError::S3RefusedError(const QString &what, int status, const QString &code, const QString &url)
    : HttpError(HttpError::Kind::Status, code, url, status), m_text(describeS3Error(what, status, code).toStdString()) {}

QString s3ErrorCode(const QByteArray &body) {
    static const QRegularExpression pattern(QStringLiteral("<Code>(.*?)</Code>"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(body));
    if (!match.hasMatch())
        return QString();
    QString code = match.captured(1).simplified();
    // simplified() has already folded line breaks and tabs into single blanks; this replaces the
    // control characters it leaves.
    for (QChar &c : code) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    if (code.size() > 100)
        code = code.left(100) + QStringLiteral("…");
    return code;
}

void checkS3(const HttpResponse &response, const QString &what, const QString &url) {
    // Only the status counts here. S3 can report a failure with 200, so a caller that may get one
    // must also look at xmlRootName.
    if (response.isSuccess())
        return;
    throw S3RefusedError(what, response.status, s3ErrorCode(response.body), url);
}

QString xmlRootName(const QByteArray &body) {
    // S3 may send blanks ahead of a slow answer.
    QXmlStreamReader reader(body.trimmed());
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.name().toString();
    }
    return QString();
}

QString xmlElementText(const QByteArray &body, const QString &name) {
    // Trimmed because an XML declaration is valid only at the very start of the text.
    QXmlStreamReader reader(body.trimmed());
    while (!reader.atEnd()) {
        // An empty element and a missing one both give empty text; a caller that must tell them
        // apart checks the root name first, as regionFromLocation does.
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return reader.readElementText(QXmlStreamReader::SkipChildElements);
    }
    return QString();
}

} // namespace mv
