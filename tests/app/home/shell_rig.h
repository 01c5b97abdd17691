#pragma once

// What the shell tests share: jobs in a given state, a start-up task the test settles
// by hand, and App's root on a container of its own with everything it calls recorded.

#include "app/state/common/app_providers.h"
#include "app/state/shell/startup.h"
#include "app/ui/home/murnavelle_app.h"
#include "app/ui/widgets/app_theme.h"
#include "mv_test/latch.h"
#include "mv_test/memory_settings.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace mv::test {

// A job with `done` of `total` items finished and `bytes` sent.
inline std::shared_ptr<const TransferJob> jobOf(JobState state, int done, int total, std::int64_t bytes = 0,
                                                const QString &name = QStringLiteral("Studio NAS"))
{
    std::vector<TransferItem> items;
    for (int i = 0; i < total; ++i) {
        TransferItem item(nullptr);
        if (i < done)
            item = item.copyWith({.state = transfer::ItemState::done, .bytesSent = i == 0 ? bytes : 0});
        items.push_back(item);
    }
    return std::make_shared<const TransferJob>(QStringLiteral("job"), QStringLiteral("t"), name, std::move(items),
                                               state, Timestamp::fromMs(1000));
}

// The start-up task, settled by the test: done, or failed with `error`.
struct StartupGate {
    Latch latch;
    std::optional<QString> error;
    int runs = 0;
    void finish(std::optional<QString> failure = std::nullopt)
    {
        error = std::move(failure);
        latch.open();
    }

    static QCoro::Task<StartupDone> run(StartupGate *gate)
    {
        ++gate->runs;
        Latch::Awaiter waiting = gate->latch.wait();
        co_await waiting;
        if (gate->error)
            throw std::runtime_error(gate->error->toStdString());
        co_return StartupDone{};
    }
    void install(ProviderContainer &container)
    {
        container.overrideWith(bootstrapProvider, [this](ProviderContainer &) {
            return std::make_unique<FutureProvider<StartupDone>>([this] { return run(this); });
        });
    }
};

using JobStream = StreamProvider<std::shared_ptr<const TransferJob>>;

// A container whose job stream the test pushes to and whose settings stay in memory.
inline void installFakes(ProviderContainer &container)
{
    container.overrideWith(currentJobProvider, [](ProviderContainer &) {
        return std::make_unique<JobStream>([](JobStream &) { return std::make_unique<QObject>(); });
    });
    container.overrideWith(settingsProvider,
                           [](ProviderContainer &) { return std::make_unique<SettingsController>(memorySettings()); });
}

} // namespace mv::test
