#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace mv {

// One unfinished multipart upload, as its resume token carries it.
struct S3MultipartState {
    QString key;
    qint64 size = 0;
    qint64 partSize = 0;
    QString uploadId;
    // Part number and ETag (without quotes), in the order the parts finished.
    std::vector<std::pair<int, QString>> parts;

    bool hasPart(int number) const;

    // Compact JSON: {"s3":1,"key":…,"size":…,"partSize":…,"uploadId":…,"parts":{"<n>":"<etag>",…}}.
    QString toToken() const;
    // None for anything but an object whose "s3" is 1, "key" and "uploadId" texts,
    // "size" and "partSize" integers and "parts" an object of texts under integer keys;
    // invalid JSON and other kinds' tokens included.
    static std::optional<S3MultipartState> fromToken(const std::optional<QString> &token);
};

} // namespace mv
