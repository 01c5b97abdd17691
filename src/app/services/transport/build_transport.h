#pragma once

#include "app/data/models/transfer_target.h"
#include "app/services/transport/transport.h"

#include <memory>

namespace mv {

// A new, unconnected transport for a destination record, by its kind. Every kind
// has one.
std::unique_ptr<Transport> buildTransport(const TransferTarget &target);

// The transport of a kind whose implementation is not built in: connect and test
// answer "<kind label> destinations are not available yet"; everything else
// behaves as not connected.
class UnavailableTransport : public Transport {
public:
    using Transport::Transport;
    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<> close() override;

private:
    QString message() const;
};

} // namespace mv
