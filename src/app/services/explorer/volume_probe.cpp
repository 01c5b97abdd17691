/*
 * Turns a raw stream of mounted volumes into one where each volume carries its probe result. A new
 * raw list starts a worker read and a deadline for each local volume not seen in the list before;
 * whichever ends first marks the probe done. Both endings lead to the same publishing step, which
 * pushes the newest list once all its probes are done. Probes are shared between the map, the
 * worker and the timer, but only the map keeps them alive.
 */
#include "app/services/explorer/volume_probe.h"

#include "app/core/launch.h"
#include "app/core/run_in_pool.h"
#include "clock/clock.h"

#include <QHash>
#include <QThreadPool>

#include <memory>

namespace mv {

namespace {

using ProbeFn = std::function<VolumeProbe(const QString &path)>;

// Threads of their own: a read stuck on a dead mount holds one of them, not a pool
// that others need.
QThreadPool &probePool() {
    // Held by pointer and not destroyed at exit: a QThreadPool destructor waits for its threads,
    // so a stuck read would block quitting.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

// A different volume mounted at the same path gets another key, so it is read afresh.
QString appearanceKey(const MountedVolume &volume) {
    return volume.path + QLatin1Char('\n') + volume.uuid.value_or(QString());
}

// Lives as the provider's subscription; the reads still running check that it is there.
class VolumeProber : public QObject {
public:
    VolumeProber(VolumesStream &out, Clock &clock, ProbeFn probe, std::chrono::milliseconds limit)
        : m_out(out), m_clock(clock), m_probe(std::move(probe)), m_limit(limit) {}

    void start(VolumesStream::Subscribe raw) {
        m_in = std::make_unique<VolumesStream>(std::move(raw));
        QObject::connect(m_in.get(), &ProviderBase::changed, this, [this] { onInput(); });
        m_in->state();
    }

private:
    // Dropping a probe from m_probes abandons its read, since worker and timer hold weak pointers.
    struct Probe {
        bool done = false;
        VolumeProbe result;
        std::shared_ptr<TimerHandle> deadline;
    };

    void onInput() {
        const AsyncValue<QList<MountedVolume>> &input = m_in->state();
        if (input.hasError() && input.error != m_lastError) {
            m_lastError = input.error;
            m_out.fail(*input.error);
            return;
        }
        if (!input.hasValue() || input.loading)
            return;
        m_latest = *input.value;
        m_hasLatest = true;
        // Rebuilt from the current list alone: a volume that leaves and comes back is read again,
        // while one that stays keeps its probe, finished or running.
        QHash<QString, std::shared_ptr<Probe>> kept;
        for (const MountedVolume &volume : m_latest) {
            const QString key = appearanceKey(volume);
            if (kept.contains(key))
                continue;
            std::shared_ptr<Probe> probe = m_probes.value(key);
            if (!probe)
                probe = startProbe(volume);
            kept.insert(key, probe);
        }
        m_probes = std::move(kept);
        publishWhenRead();
    }

    std::shared_ptr<Probe> startProbe(const MountedVolume &volume) {
        auto probe = std::make_shared<Probe>();
        if (volume.network) {
            probe->done = true;
            return probe;
        }
        std::weak_ptr<Probe> weakProbe = probe;
        QPointer<VolumeProber> self(this);
        probe->deadline = m_clock.schedule(m_limit, this, [self, weakProbe] {
            if (const auto p = weakProbe.lock(); p && !p->done && self) {
                p->done = true; // given up: no DCIM, no signature
                self->publishWhenRead();
            }
        });
        launch(readOnWorker(self, weakProbe, m_probe, volume.path), QStringLiteral("volumes"));
        return probe;
    }

    // Static, with its arguments by value, because the read can outlive the prober; `self` is
    // checked after the await before anything of it is touched.
    static QCoro::Task<> readOnWorker(QPointer<VolumeProber> self, std::weak_ptr<Probe> weakProbe, ProbeFn read,
                                      QString path) {
        QCoro::Task<VolumeProbe> reading = runInPool(probePool(), [read, path] { return read(path); });
        const VolumeProbe result = co_await std::move(reading);
        const auto probe = weakProbe.lock();
        // A result arriving after the deadline is dropped, so a published probe doesn't change
        // later.
        if (!self || !probe || probe->done)
            co_return;
        probe->done = true;
        probe->result = result;
        if (probe->deadline)
            probe->deadline->cancel();
        self->publishWhenRead();
    }

    void publishWhenRead() {
        if (!m_hasLatest)
            return;
        QList<MountedVolume> out = m_latest;
        for (MountedVolume &volume : out) {
            const std::shared_ptr<Probe> probe = m_probes.value(appearanceKey(volume));
            // One unread volume holds back the whole list: with three volumes and two read,
            // nothing is pushed until the third finishes or runs out of time.
            if (!probe || !probe->done)
                return;
            volume.probe = probe->result;
        }
        if (m_published && *m_published == out)
            return;
        m_published = out;
        m_lastError.reset();
        m_out.push(std::move(out));
    }

    VolumesStream &m_out;
    Clock &m_clock;
    ProbeFn m_probe;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<VolumesStream> m_in;
    QHash<QString, std::shared_ptr<Probe>> m_probes;
    QList<MountedVolume> m_latest;
    // Tells an empty list, which is published at once, from no list received yet.
    bool m_hasLatest = false;
    std::optional<QList<MountedVolume>> m_published;
    std::optional<QString> m_lastError;
};

} // namespace

VolumesStream::Subscribe probedVolumes(VolumesStream::Subscribe raw, Clock &clock, ProbeFn probe,
                                       std::chrono::milliseconds limit) {
    // The clock is captured by reference and must outlive every subscription; each subscription
    // gets its own prober and reads.
    return [raw = std::move(raw), &clock, probe = std::move(probe), limit](VolumesStream &out) -> std::unique_ptr<QObject> {
        auto prober = std::make_unique<VolumeProber>(out, clock, probe, limit);
        prober->start(raw);
        return prober;
    };
}

} // namespace mv
