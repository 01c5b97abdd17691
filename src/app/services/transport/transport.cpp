/*
 * Gives destination kinds default answers that they may override, and builds the upload to a free
 * name from two virtual calls: exists() drives the search for a name, then upload() writes to the
 * one found.
 */
#include "app/services/transport/transport.h"

namespace mv {

QCoro::Task<std::optional<qint64>> Transport::freeSpace() { co_return std::nullopt; }

QCoro::Task<> Transport::abandon(QString) { co_return; }

QCoro::Task<QString> Transport::resolveCollision(QString path, std::shared_ptr<CollisionClaims> claims) {
    // The search calls back into this transport, which must therefore outlive the task.
    ExistsFunction exists = [this](QString candidate) { return this->exists(std::move(candidate)); };
    QCoro::Task<QString> resolving =
        mv::resolveCollision(std::move(path), m_target.organize().avoidOverwrite(), std::move(exists), std::move(claims));
    co_return co_await resolving;
}

QCoro::Task<Result<QString>> Transport::uploadToFreeName(UploadRequest request, std::shared_ptr<CollisionClaims> claims,
                                                        ProgressCallback onProgress) {
    QCoro::Task<QString> resolving = resolveCollision(request.path, std::move(claims));
    // The new name replaces the old one in the request, so directory() and filename() follow it.
    request.path = co_await resolving;
    QCoro::Task<Result<QString>> uploading = upload(std::move(request), std::move(onProgress));
    Result<QString> result = co_await uploading;
    co_return result;
}

} // namespace mv
