#include "app/services/transport/transport.h"

namespace mv {

QCoro::Task<std::optional<qint64>> Transport::freeSpace() { co_return std::nullopt; }

QCoro::Task<> Transport::abandon(QString) { co_return; }

QCoro::Task<QString> Transport::resolveCollision(QString path, std::shared_ptr<CollisionClaims> claims) {
    ExistsFunction exists = [this](QString candidate) { return this->exists(std::move(candidate)); };
    QCoro::Task<QString> resolving =
        mv::resolveCollision(std::move(path), m_target.organize().avoidOverwrite(), std::move(exists), std::move(claims));
    co_return co_await resolving;
}

} // namespace mv
