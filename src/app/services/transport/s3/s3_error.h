#pragma once

#include "app/core/errors.h"
#include "app/services/transport/http/http_types.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace mv {

// A status the service refused: "S3 refused the <what>: HTTP <status>", then a
// blank and the service's error code when its answer names one.
class S3RefusedError : public HttpError {
public:
    S3RefusedError(const QString &what, int status, const QString &code, const QString &url);
    const char *what() const noexcept override { return m_text.c_str(); }
    // The service's error code ("NoSuchUpload"); empty when the answer named none.
    const QString &code() const { return reason(); }

private:
    std::string m_text;
};

// The text of the first <Code>…</Code> of an answer, one line of at most 100
// characters; empty when there is none.
QString s3ErrorCode(const QByteArray &body);

// Passes a 2xx status; throws S3RefusedError for any other. `what` is "upload",
// "check" or "part <n>".
void checkS3(const HttpResponse &response, const QString &what, const QString &url);

// The name of the answer's root element ("Error" for a failure S3 reports with 200);
// empty when the body holds no XML element.
QString xmlRootName(const QByteArray &body);

// The text of the first element named `name`; empty when there is none.
QString xmlElementText(const QByteArray &body, const QString &name);

} // namespace mv
