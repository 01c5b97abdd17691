#pragma once

#include "app/services/transport/s3/s3_client.h"
#include "app/services/transport/upload_request.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace mv::s3 {

// The headers an object is stored with: its Content-Type (sent unsigned) and its
// BLAKE3 digest as "x-amz-meta-blake3" (signed), when the request has them.
void addObjectMeta(S3Call &call, const UploadRequest &request);

// One file sent as a multipart upload.
struct MultipartUpload {
    std::shared_ptr<S3Client> client;
    UploadRequest request;
    QString key;
    qint64 total = 0;
    qint64 smallestPart = 16LL << 20;
    int parallelParts = 4;
    ProgressCallback onProgress;
};

// Continues the upload of the request's resume token when it belongs to this key,
// size and part size, or starts a new one; sends the missing parts with up to
// `parallelParts` workers and completes it. The token goes to `onResumeToken` after
// the start and after every part, and none once complete. A saved upload that the
// service no longer knows is started again once. Failures throw; a part's failure
// lets the other parts finish first, so the last token holds every finished part.
QCoro::Task<> sendMultipart(MultipartUpload upload);

} // namespace mv::s3
