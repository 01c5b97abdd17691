#pragma once

#include "app/core/providers.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/copy_landing.h"
#include "app/services/explorer/copy_state.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace mv {

struct ExplorerCopierOptions {
    Clock *clock = nullptr; // the system clock when none
    // The durable-write calls; the real ones when none.
    std::shared_ptr<durable::FileOps> fileOps;
    // Where staging folders for peers and AirDrop are made; the cache folder when empty.
    QString stagingParent;
};

// Copies what the user selected on a source to a folder here, to another instance or
// over AirDrop: one run at a time, per-file errors collected, progress at most every
// 100 ms, one summary state at the end. No run leaves a partial file or a staging
// folder behind.
class ExplorerCopier : public StateHolder<std::optional<CopyState>> {
public:
    using Options = ExplorerCopierOptions;

    static constexpr std::int64_t kProgressIntervalMs = 100;
    static constexpr char kStagingPrefix[] = "murnavelle-send";
    static constexpr char kLogTag[] = "explorer";

    explicit ExplorerCopier(Options options = {}, QObject *parent = nullptr);
    ~ExplorerCopier() override;

    // Copies `entries` (files and folders of `source`) to `destination`; completes when
    // the run has ended. Does nothing while a run is busy or when the source has no backend.
    QCoro::Task<> start(QList<ExplorerEntry> entries, ExplorerSource source, CopyDestination destination);
    // A run exists and has not finished.
    bool busy() const;
    // Cancels the latest run; a finished run is unaffected.
    void cancel();
    // Clears the state unless a run is busy.
    void dismiss();
    // The latest run's token; none before the first run.
    std::shared_ptr<CancelToken> token() const { return m_token; }

private:
    class Run;
    friend class Run;
    void publishState(const CopyState &state) { publish(state); }

    Options m_options;
    std::shared_ptr<CancelToken> m_token;
};

// The process's copier, made on first use with no state and kept for the process's life.
extern const Provider<ExplorerCopier> explorerCopyProvider;

} // namespace mv
