#pragma once

// The Activity tab on its own container: a real transfer engine over scripted
// services, the settings and history providers set per test, the fake UI clock. The
// tab is the shell's Activity tab in the program's window (mv_test/app_window.h),
// whose shell follows the same engine's job.

#include "app/services/transfer/transfer_engine.h"
#include "app/state/common/app_providers.h"
#include "app/ui/transfers/transfers_tab.h"
#include "app/ui/widgets/app_theme.h"

#include "../widgets/ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/async.h"
#include "mv_test/memory_settings.h"
#include "mv_test/transfer_fakes.h"

#include <QDir>
#include <QTemporaryDir>

namespace mv::test {

inline photolib::AssetPtr makeAsset(const QString &id, const QString &title)
{
    auto asset = std::make_shared<photolib::Asset>();
    asset->id = id;
    asset->title = title;
    asset->type = photolib::AssetType::image;
    return asset;
}

inline photolib::AssetList photos(int n, const QString &prefix = QStringLiteral("a"))
{
    photolib::AssetList list;
    for (int i = 0; i < n; ++i)
        list << makeAsset(prefix + QString::number(i), QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')));
    return list;
}

// One row of the history table, every column given.
inline sql::Row historyRow(const QString &id, const QString &target, sql::Value started, sql::Value finished,
                           sql::Value succeeded, sql::Value failed, sql::Value skipped, sql::Value bytes,
                           sql::Value automatic)
{
    sql::Row row;
    row.set(QStringLiteral("id"), id);
    row.set(QStringLiteral("target_id"), QStringLiteral("t1"));
    row.set(QStringLiteral("target_name"), target);
    row.set(QStringLiteral("started_at"), started);
    row.set(QStringLiteral("finished_at"), finished);
    row.set(QStringLiteral("total"), 10);
    row.set(QStringLiteral("succeeded"), succeeded);
    row.set(QStringLiteral("failed"), failed);
    row.set(QStringLiteral("skipped"), skipped);
    row.set(QStringLiteral("bytes"), bytes);
    row.set(QStringLiteral("automatic"), automatic);
    row.set(QStringLiteral("error"), nullptr);
    return row;
}

class ActivityRig : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        services.transports = transports;
        services.preparer = preparer;
        services.deleter = deleter;
        services.records = records;
        services.network = std::make_shared<FixedNetwork>();
        services.notifier = std::make_shared<RecordingNotifier>();
    }
    void TearDown() override
    {
        closeTab();
        if (engine && engine->current() && !isFinal(engine->current()->state()))
            runSync(engine->cancel());
        if (engine)
            runSync(engine->settled());
        UiTest::TearDown();
    }

    // The container: settings with `confirm`, history from `history` (or the records' rows).
    void makeContainer(bool confirm = true)
    {
        // A window on the container that goes would outlive it.
        closeTab();
        container = std::make_unique<ProviderContainer>();
        // Made with the window, once the engine is there.
        container->overrideWith(currentJobProvider,
                                [this](ProviderContainer &) { return makeCurrentJobProvider(*engine); });
        container->overrideWith(settingsProvider, [confirm](ProviderContainer &) {
            return std::make_unique<SettingsController>(memorySettings(
                AppSettings::defaults().copyWith({.confirmDeletions = confirm}), QStringLiteral("desk")));
        });
        container->overrideWith(historyProvider, [this](ProviderContainer &) {
            return std::make_unique<FutureProvider<QList<sql::Row>>>([this]() -> QCoro::Task<QList<sql::Row>> {
                ++historyReads;
                QList<sql::Row> rows = records->history;
                co_return rows;
            });
        });
        runSync(container->read(settingsProvider).load());
    }

    void makeEngine()
    {
        closeTab();
        engine = std::make_unique<TransferEngine>(services);
    }

    // The program's window of `size`, the system dark or light; with `open`, the
    // Activity tab brought up from the sidebar (else the shell stays on Home).
    void makeTab(QSize size = QSize(900, 800), bool dark = true, bool open = true)
    {
        if (!container)
            makeContainer();
        if (!engine)
            makeEngine();
        closeTab();
        TransfersTab::Deps deps;
        deps.goToTab = [this](ShellTab t) { tabsAsked << t; };
        deps.thumbnails = thumbnails;
        AppWindow::Options o;
        o.size = size;
        o.brightness = dark ? Brightness::dark : Brightness::light;
        o.tabs[static_cast<std::size_t>(ShellTab::activity)] = [this, deps] {
            tab = new TransfersTab(*container, *engine, deps);
            return tab;
        };
        window = std::make_unique<AppWindow>(*container, o);
        if (open)
            window->openTab(ShellTab::activity);
        settle();
    }
    void closeTab()
    {
        window.reset();
        tab = nullptr;
    }

    // Lets the engine and the tab catch up: loop turns and a frame.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            drainEvents();
            advance(16);
        }
    }

    TransferTarget target(bool deleteAfter = false) const
    {
        return TransferTarget(QStringLiteral("t1")).copyWith(
            {.name = QStringLiteral("NAS"), .deleteAfterTransfer = deleteAfter});
    }

    TransferRequest request(photolib::AssetList assets, bool automatic = false, bool deleteAfter = false)
    {
        return TransferRequest{.target = target(deleteAfter),
                               .assets = std::move(assets),
                               .albumName = QStringLiteral("Camera"),
                               .deviceName = QStringLiteral("desk"),
                               .automatic = automatic,
                               .skipAlreadyTransferred = true,
                               .concurrency = 3};
    }

    // Holds the uploads of these file names until the door opens.
    std::shared_ptr<Door> hold(const QStringList &names)
    {
        auto door = std::make_shared<Door>();
        for (const QString &n : names)
            transports->state->scripts[n] = UploadScript{UploadScript::Kind::held, {}, door};
        return door;
    }

    bool waitFor(const std::function<bool()> &condition)
    {
        // Frames move on while waiting: the tab shows a snapshot only on a frame.
        const bool ok = processEventsUntil(
            [&] {
                advance(16);
                return condition();
            },
            std::chrono::seconds(60));
        settle();
        return ok;
    }

    std::shared_ptr<ScriptedTransports> transports = std::make_shared<ScriptedTransports>();
    std::shared_ptr<TempFilePreparer> preparer = std::make_shared<TempFilePreparer>();
    std::shared_ptr<RecordingDeleter> deleter = std::make_shared<RecordingDeleter>();
    std::shared_ptr<MemoryRecords> records = std::make_shared<MemoryRecords>();
    TransferServices services;
    std::unique_ptr<TransferEngine> engine;
    std::unique_ptr<ProviderContainer> container;
    ThumbnailCache *thumbnails = nullptr;
    std::unique_ptr<AppWindow> window;
    TransfersTab *tab = nullptr;
    QList<ShellTab> tabsAsked;
    int historyReads = 0;
};


} // namespace mv::test
