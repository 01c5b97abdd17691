#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/data/models/transfer_job.h"
#include "app/data/models/transfer_target.h"
#include "app/services/transfer/transfer_engine.h"
#include "photolib/asset.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <memory>
#include <optional>

namespace mv {

class AppSettings;
class BackgroundSchedulerApi;
class MediaLibrary;
class TransferRecords;

// Starts a job; the engine refuses (throws) while another one runs.
class TransferStarter {
public:
    virtual ~TransferStarter() = default;
    virtual QCoro::Task<TransferJob> start(TransferRequest request) = 0;
};

class EngineStarter : public TransferStarter {
public:
    explicit EngineStarter(TransferEngine &engine) : m_engine(engine) {}
    QCoro::Task<TransferJob> start(TransferRequest request) override { return m_engine.start(std::move(request)); }

private:
    TransferEngine &m_engine;
};

// What a rule's run uses: the photo library, the sent-records and the engine.
struct RunnerServices {
    MediaLibrary *library = nullptr;
    std::shared_ptr<TransferRecords> records;
    std::shared_ptr<TransferStarter> engine;

    // The process-wide library, app database and engine.
    static RunnerServices system();
};

// The items a rule would send: the library's all-items album (the first album when
// there is none; images only unless the destination takes videos), newest first,
// without those already recorded as sent to the destination.
struct UnsentSelection {
    std::optional<photolib::Album> album; // none: the library lists no album with items
    photolib::AssetList assets;
};
// One listing and one read of the sent ids: the filter is a set lookup per asset.
QCoro::Task<UnsentSelection> selectUnsent(MediaLibrary &library, TransferRecords &records, TransferTarget target);

// The automatic job of a rule: the selection's items (taken from it) to the
// destination, with the settings' device name, skipping and concurrency.
TransferRequest automaticRequest(const TransferTarget &target, UnsentSelection &selection, const AppSettings &settings);

// Tells the OS background task whether any enabled schedule rule exists and whether
// all of them want Wi-Fi (true when there is none).
QCoro::Task<> syncBackgroundSchedule(BackgroundSchedulerApi &scheduler, QList<AutoTransferRule> rules);
// The same on the scheduler in its slot; an empty slot is logged and skipped.
QCoro::Task<> syncBackgroundSchedule(QList<AutoTransferRule> rules);

} // namespace mv
