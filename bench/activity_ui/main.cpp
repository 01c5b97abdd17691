// The UI thread's stalls while the Activity tab and the diagnostics screen follow
// live changes (1280 × 800, offscreen, the window repainted 60 times a second; a 1 ms
// probe timer records the gaps between its ticks), each beside a baseline measured in
// the same run:
//
// 1. A 5,000-item job driven as six workers would (queued, preparing, ten progress
//    steps, done), one snapshot a millisecond for 10 s, against the tab showing the
//    same job standing still.
// 2. The diagnostics screen with 1,000 entries a second logged from a worker thread,
//    against the screen over a still log.
//
// Prints the longest and 99th-percentile stall of each run and the ratio of the
// longest stalls (a baseline under 1 ms, the probe's own period, counts as 1 ms).
// Bars: each ratio ≤ 2 and each live longest stall ≤ 16 ms.

#include "app/core/log.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/state/common/app_providers.h"
#include "app/ui/settings/diagnostics_screen.h"
#include "app/ui/transfers/transfers_tab.h"
#include "app/ui/widgets/app_theme.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace mv;
using transfer::ItemState;

namespace {

constexpr int kItems = 5000, kWorkers = 6, kProgressSteps = 10;
constexpr int kSeconds = 10;
const QSize kWindow(1280, 800);

struct Stalls {
    double longestMs = 0, p99Ms = 0;
};

// Runs the loop for `seconds` with `window` repainted every 16 ms and a 1 ms probe;
// answers the probe's gaps beyond its own period.
Stalls measure(QWidget &window, int seconds)
{
    std::vector<double> gaps;
    gaps.reserve(std::size_t(seconds) * 1100);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back(std::max(0.0, (now - last) / 1e6 - 1.0));
        last = now;
    });
    QTimer paint;
    paint.setTimerType(Qt::PreciseTimer);
    paint.setInterval(16);
    QObject::connect(&paint, &QTimer::timeout, [&] { window.repaint(); });
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    probe.start();
    paint.start();
    last = clock.nsecsElapsed();
    loop.exec();
    Stalls s;
    if (gaps.empty())
        return s;
    std::sort(gaps.begin(), gaps.end());
    s.longestMs = gaps.back();
    s.p99Ms = gaps[std::min(gaps.size() - 1, std::size_t(double(gaps.size()) * 0.99))];
    return s;
}

std::shared_ptr<const TransferJob> makeJob()
{
    std::vector<TransferItem> items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
        auto asset = std::make_shared<photolib::Asset>();
        asset->id = QStringLiteral("DCIM/100/IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'));
        asset->title = asset->id.section(QLatin1Char('/'), -1);
        asset->type = photolib::AssetType::image;
        items.emplace_back(std::move(asset));
    }
    return std::make_shared<const TransferJob>(QStringLiteral("bench-job"), QStringLiteral("nas"),
                                               QStringLiteral("NAS"), std::move(items), JobState::running,
                                               Timestamp::fromMs(QDateTime::currentMSecsSinceEpoch()));
}

// Six workers, each taking the next queued item through preparing, ten upload steps
// and done; one step of one worker per call.
class Workers {
public:
    explicit Workers(std::shared_ptr<const TransferJob> job) : m_job(std::move(job))
    {
        for (int w = 0; w < kWorkers; ++w)
            m_slots.push_back({m_next++, 0});
    }
    std::shared_ptr<const TransferJob> step()
    {
        Slot &s = m_slots[std::size_t(m_turn++ % kWorkers)];
        if (s.item >= kItems)
            return m_job;
        const std::size_t i = std::size_t(s.item);
        const TransferItem &item = m_job->items()[i];
        constexpr std::int64_t total = 3'500'000;
        TransferItem next = item;
        if (s.step == 0) {
            next = item.copyWith({.state = ItemState::preparing});
        } else if (s.step <= kProgressSteps) {
            const double p = double(s.step) / kProgressSteps;
            next = item.copyWith({.state = ItemState::uploading, .progress = p,
                                  .bytesSent = std::int64_t(p * total), .bytesTotal = total});
        } else {
            next = item.copyWith({.state = ItemState::done, .progress = 1.0, .bytesSent = total,
                                  .remotePath = QStringLiteral("2024/06/") + item.asset()->title});
        }
        m_job = std::make_shared<const TransferJob>(m_job->withItem(i, next));
        if (++s.step > kProgressSteps + 1)
            s = {m_next++, 0};
        return m_job;
    }

private:
    struct Slot {
        int item, step;
    };
    std::shared_ptr<const TransferJob> m_job;
    std::vector<Slot> m_slots;
    int m_next = 0;
    int m_turn = 0;
};

QCoro::Task<QList<sql::Row>> noHistory() { co_return QList<sql::Row>{}; }

void print(const char *name, const Stalls &s)
{
    std::printf("  %-28s longest %7.2f ms   p99 %6.2f ms\n", name, s.longestMs, s.p99Ms);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bool ok = true;

    // 1. The Activity tab.
    ProviderContainer container;
    container.overrideWith(historyProvider, [](ProviderContainer &) {
        return std::make_unique<FutureProvider<QList<sql::Row>>>([] { return noHistory(); });
    });
    TransferEngine engine{TransferServices{}};
    const std::shared_ptr<const TransferJob> job = makeJob();
    Stalls stillTab, liveTab;
    {
        QWidget window;
        AppTheme::dark(AppLook::darkroom).apply(&window);
        auto *tab = new TransfersTab(container, engine, &window);
        window.resize(kWindow);
        tab->resize(kWindow);
        window.show();
        Q_EMIT engine.jobChanged(job);
        measure(window, 1); // settles: first paints, entrances
        stillTab = measure(window, kSeconds);

        Workers workers(job);
        QTimer driver;
        driver.setTimerType(Qt::PreciseTimer);
        driver.setInterval(1);
        int snapshots = 0;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            Q_EMIT engine.jobChanged(workers.step());
            ++snapshots;
        });
        driver.start();
        liveTab = measure(window, kSeconds);
        driver.stop();
        std::printf("activity tab, %d items, %d snapshots in %d s\n", kItems, snapshots, kSeconds);
    }
    print("still job (baseline)", stillTab);
    print("live job", liveTab);
    const double tabRatio = liveTab.longestMs / std::max(1.0, stillTab.longestMs);
    std::printf("  ratio of longest stalls %.2f (bar 2), live longest bar 16 ms\n", tabRatio);
    ok = ok && tabRatio <= 2.0 && liveTab.longestMs <= 16.0;

    // 2. The diagnostics screen.
    Stalls stillLog, liveLog;
    {
        Log::instance().clear();
        for (int i = 0; i < Log::kCapacity; ++i)
            Log::i(QStringLiteral("bench"), QStringLiteral("entry %1: the same sort of line a transfer leaves").arg(i));
        QWidget window;
        AppTheme::dark(AppLook::darkroom).apply(&window);
        auto *screen = new DiagnosticsScreen(&window);
        window.resize(kWindow);
        screen->resize(kWindow);
        window.show();
        measure(window, 1);
        stillLog = measure(window, kSeconds);

        std::atomic<bool> stop{false};
        std::atomic<int> logged{0};
        std::thread writer([&] {
            const auto start = std::chrono::steady_clock::now();
            int n = 0;
            while (!stop) {
                const auto due = start + std::chrono::milliseconds(n);
                std::this_thread::sleep_until(due);
                const LogLevel level = LogLevel(n % 4);
                Log::instance().add(level, QStringLiteral("worker"),
                                    QStringLiteral("entry %1 from the worker, long enough to wrap now and then "
                                                   "when the window is narrow")
                                        .arg(n));
                ++n;
                logged = n;
            }
        });
        liveLog = measure(window, kSeconds);
        stop = true;
        writer.join();
        std::printf("diagnostics, %d entries logged in %d s\n", logged.load(), kSeconds);
    }
    print("still log (baseline)", stillLog);
    print("live log", liveLog);
    const double logRatio = liveLog.longestMs / std::max(1.0, stillLog.longestMs);
    std::printf("  ratio of longest stalls %.2f (bar 2), live longest bar 16 ms\n", logRatio);
    ok = ok && logRatio <= 2.0 && liveLog.longestMs <= 16.0;

    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
