/*
 * Sets up a bridge with phones already attached over Wi-Fi, so that a test can send media requests
 * straight away. MediaRig first makes the folder, clock and write recorder, hands them to
 * MediaRequests and builds an IPhoneRig around that. Requests then return as replies, while events
 * collect in the rig until a test asks for them by type. The clock's counters are atomic and the
 * recorder's log has a mutex, because requests use them on other threads while the test reads
 * them.
 */
#pragma once

// The production request bodies behind the bridge, on the fake library: their files
// in a temporary folder, their throttles on a clock that steps on every reading, and
// a file seam that records syncs and renames and may change written bytes.

#include "iphone_rig.h"

#include "clock/clock.h"
#include "host/iphone/media_requests.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace mv::test {

// Every reading moves the clock on by `step` ms, so throttles are deterministic.
class StepClock : public Clock {
public:
    // With the default step of 0 the monotonic time stands still until setStep() is called.
    explicit StepClock(std::int64_t step = 0) : m_step(step) {}
    Timestamp now() const override { return Clock::system().now(); }
    // fetch_add() returns the old value, so the step is added again to give the new one. With a
    // step of 10 the first readings are 1,000,010 and 1,000,020.
    std::int64_t monotonicMs() const override { return m_ms.fetch_add(m_step) + m_step; }
    std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, QObject *context,
                                          std::function<void()> fn) override {
        // Timers run on the system clock, so a delay takes real time whatever the step is.
        return Clock::system().schedule(delay, context, std::move(fn));
    }
    void setStep(std::int64_t step) { m_step = step; }

private:
    std::atomic<std::int64_t> m_step;
    mutable std::atomic<std::int64_t> m_ms{1'000'000};
};

class RecordingWrites : public host::iphone::FileWrites {
public:
    bool write(int fd, char *data, std::size_t size, const QString &path) override {
        // The hook gets the buffer itself, so its changes reach the disk, but it can't change the
        // length. No lock covers it, so set it before a request starts writing.
        if (onWrite)
            onWrite(data, size, path);
        return FileWrites::write(fd, data, size, path);
    }
    bool syncData(int fd, const QString &path) override {
        // Noted before the real call, so the log shows the order of attempts, failed ones
        // included.
        note("sync " + path);
        return FileWrites::syncData(fd, path);
    }
    bool rename(const QString &from, const QString &to) override {
        note("rename " + from + " " + to);
        return FileWrites::rename(from, to);
    }
    bool syncFolder(const QString &folder) override {
        note("syncFolder " + folder);
        return FileWrites::syncFolder(folder);
    }
    QStringList log() const {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_log.clear();
    }
    // Runs on the writing thread before each chunk is written.
    std::function<void(char *data, std::size_t size, const QString &path)> onWrite;

private:
    void note(const QString &line) {
        std::lock_guard lock(m_mutex);
        m_log << line;
    }
    mutable std::mutex m_mutex;
    QStringList m_log;
};

class MediaRig {
public:
    explicit MediaRig(std::function<void(FakeMobileDeviceApi &)> tree = {}, std::vector<std::string> udids = {"P1"},
                      QString home = {})
        : clock(0), writes(std::make_shared<RecordingWrites>()) {
        // A given `home` puts the files outside this rig's temporary folder, so they outlast the
        // rig and another one can open them.
        files = (home.isEmpty() ? dir.path() : home) + QStringLiteral("/iphone-files");
        media = std::make_shared<host::iphone::MediaRequests>(clock,
                                                              host::iphone::MediaRequests::Options{files, writes});
        rig = std::make_unique<IPhoneRig>(true, std::move(tree), media);
        // Settling after each attach means that the bridge is idle when the constructor returns.
        for (const std::string &udid : udids) {
            rig->api->addPhone(udid);
            rig->api->attach(udid, host::iphone::kInterfaceWifi);
            rig->settle(udid);
        }
    }

    MethodReply call(const QString &method, ValueMap args) {
        // A test with several phones passes its own "udid", which is kept.
        if (!args.contains(u"udid"))
            args.set("udid", "P1");
        return rig->call(method, std::move(args));
    }
    ValueList list(const QString &method, ValueMap args = {}) {
        const MethodReply reply = call(method, std::move(args));
        if (!reply.isSuccess() || !reply.value.list()) {
            // Records the failure and goes on with an empty list, since ASSERT macros can't be
            // used in a function that returns a value.
            ADD_FAILURE() << method.toStdString() << ": " << reply.message.toStdString();
            return {};
        }
        return *reply.value.list();
    }
    // The events of a type, once every queued one arrived.
    std::vector<ValueMap> events(const char *type) {
        drainEvents();
        std::vector<ValueMap> out;
        for (const Value &e : rig->received)
            if (e.map() && e["type"] == Value(type))
                out.push_back(*e.map());
        return out;
    }
    QString cacheFile(const std::string &udid = "P1") const {
        return files + QLatin1Char('/') + QString::fromStdString(udid) + QStringLiteral(".json");
    }
    FakeMobileDeviceApi &api() { return *rig->api; }

    // Members are destroyed in reverse order: the rig goes first, then the request bodies, the
    // recorder and the clock they use, and the folder last.
    QTemporaryDir dir;
    StepClock clock;
    std::shared_ptr<RecordingWrites> writes;
    QString files;
    std::shared_ptr<host::iphone::MediaRequests> media;
    std::unique_ptr<IPhoneRig> rig;
};

// A file that can't be opened gives the same empty result as an empty file.
inline QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace mv::test
