#pragma once

// A transfer job through the real engine to a real destination, with the recording
// doubles of mv_test/transfer_fakes.h for everything else.

#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"

#include <chrono>
#include <functional>
#include <memory>

namespace mv::test {

// Hands each asset's own file: the asset's id is its path.
class OriginalsPreparer : public AssetPreparer {
public:
    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool, bool, TransferQuality) override {
        PreparedFile file;
        file.file = asset->id;
        file.name = asset->title;
        file.contentType = QStringLiteral("image/jpeg");
        co_return file;
    }
};

// Makes the destination's transports with `make`.
class TransportsOf : public TransportFactory {
public:
    explicit TransportsOf(std::function<std::unique_ptr<Transport>(const TransferTarget &)> make)
        : m_make(std::move(make)) {}
    std::unique_ptr<Transport> build(const TransferTarget &target) override { return m_make(target); }

private:
    std::function<std::unique_ptr<Transport>(const TransferTarget &)> m_make;
};

// The engine's services: `transports` and the originals as they are; the rest records.
inline TransferServices recordingServices(std::shared_ptr<TransportFactory> transports,
                                          std::shared_ptr<MemoryRecords> records) {
    TransferServices services;
    services.transports = std::move(transports);
    services.preparer = std::make_shared<OriginalsPreparer>();
    services.deleter = std::make_shared<RecordingDeleter>();
    services.records = std::move(records);
    services.network = std::make_shared<FixedNetwork>();
    services.notifier = std::make_shared<RecordingNotifier>();
    return services;
}

// Sends `assets` to `target` with six workers and answers the job once it has ended;
// none when it did not end within `limit`.
inline std::shared_ptr<const TransferJob> runSixWorkerJob(TransferEngine &engine, const TransferTarget &target,
                                                          const photolib::AssetList &assets,
                                                          std::chrono::seconds limit) {
    TransferRequest request{.target = target,
                            .assets = assets,
                            .albumName = QStringLiteral("Camera"),
                            .deviceName = QStringLiteral("desk"),
                            .automatic = false,
                            .skipAlreadyTransferred = true,
                            .concurrency = 6};
    runSync(engine.start(std::move(request)));
    if (!processEventsUntil([&] { return engine.current() && isFinal(engine.current()->state()); }, limit))
        return nullptr;
    drainEvents();
    return engine.current();
}

} // namespace mv::test
