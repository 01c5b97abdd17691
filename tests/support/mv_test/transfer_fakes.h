#pragma once

// Recording doubles of the transfer engine's services and a scripted transport.

#include "app/data/db/sql.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/transport.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <coroutine>
#include <functional>
#include "mv_test/latch.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mv::test {

// A door that coroutines wait at until it is opened.
using Door = Latch;

class FixedNetwork : public NetworkStatusSource {
public:
    NetStatus status{NetKind::wifi, QStringLiteral("Home"), std::nullopt};
    int refreshes = 0;
    QCoro::Task<NetStatus> refresh() override {
        ++refreshes;
        NetStatus answer = status;
        co_return answer;
    }
};

class RecordingNotifier : public TransferNotifier {
public:
    QStringList calls;
    QCoro::Task<> showProgress(int done, QString targetName, int total) override {
        calls << QStringLiteral("progress %1/%2 %3").arg(done).arg(total).arg(targetName);
        co_return;
    }
    QCoro::Task<> showComplete(int failed, int skipped, int succeeded, QString targetName) override {
        calls << QStringLiteral("complete %1 failed, %2 skipped, %3 sent to %4")
                     .arg(failed)
                     .arg(skipped)
                     .arg(succeeded)
                     .arg(targetName);
        co_return;
    }
    QCoro::Task<> clearProgress() override {
        calls << QStringLiteral("clear");
        co_return;
    }
    QStringList completes() const { return calls.filter(QStringLiteral("complete ")); }
};

class MemoryRecords : public TransferRecords {
public:
    // target id → asset id → (remote, size)
    QHash<QString, QHash<QString, std::pair<QString, std::int64_t>>> transferred;
    // target id → asset id → when the record was written; `now` for records without one.
    QHash<QString, QHash<QString, std::int64_t>> sentAt;
    std::int64_t now = 1'700'000'000'000;
    QList<sql::Row> history;
    bool failLoading = false;
    // While set and shut, records wait at it; assets in failMarking fail theirs.
    std::shared_ptr<Door> markDoor;
    QSet<QString> failMarking;
    QCoro::Task<> markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                  std::optional<std::int64_t> size, std::int64_t notBeforeMs) override {
        if (auto door = markDoor) {
            auto awaiter = door->wait();
            co_await awaiter;
        }
        if (failMarking.contains(assetId))
            throw std::runtime_error("disk I/O error");
        transferred[targetId][assetId] = {remotePath.value_or(QString()), size.value_or(-1)};
        sentAt[targetId][assetId] = std::max(now, notBeforeMs);
    }
    QCoro::Task<SentRecords> sentRecords(QString targetId) override {
        if (failLoading)
            throw std::runtime_error("database is locked");
        SentRecords records;
        for (auto it = transferred[targetId].cbegin(); it != transferred[targetId].cend(); ++it)
            records.add(it.key(), sentAt[targetId].value(it.key(), now));
        co_return records;
    }
    QCoro::Task<> saveHistory(sql::Row row) override {
        history.push_back(row);
        co_return;
    }
};

class RecordingDeleter : public OriginalsDeleter {
public:
    QList<QStringList> calls;
    QCoro::Task<int> deleteAssets(QStringList ids) override {
        calls.push_back(ids);
        const int count = static_cast<int>(ids.size());
        co_return count;
    }
};

// Writes each asset's id (repeated to `bytesPerFile`) to a private temporary file
// named by the asset's title. Ids listed in `unreadable` answer none; ids in
// `throwing` throw.
class TempFilePreparer : public AssetPreparer {
public:
    QTemporaryDir dir;
    QSet<QString> unreadable;
    QSet<QString> throwing;
    int bytesPerFile = 1000;
    int made = 0;
    int disposed = 0;
    struct Asked {
        bool convertHeicToJpeg = false;
        bool keepExif = false;
        TransferQuality quality = TransferQuality::original;
        friend bool operator==(const Asked &, const Asked &) = default;
    };
    QHash<QString, Asked> asked; // by asset id

    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool convertHeicToJpeg, bool keepExif,
                                                     TransferQuality quality) override {
        asked.insert(asset->id, Asked{convertHeicToJpeg, keepExif, quality});
        if (throwing.contains(asset->id))
            throw std::runtime_error("decoder exploded");
        if (unreadable.contains(asset->id))
            co_return std::nullopt;
        const QString folder = dir.filePath(QString::number(++made));
        QDir().mkpath(folder);
        PreparedFile file;
        file.name = asset->title;
        file.file = folder + QLatin1Char('/') + (asset->title.isEmpty() ? QStringLiteral("x") : asset->title);
        file.contentType = QStringLiteral("image/jpeg");
        file.temporary = true;
        QFile out(file.file);
        if (!out.open(QIODevice::WriteOnly))
            throw std::runtime_error("test file not written");
        QByteArray bytes = asset->id.toUtf8();
        while (bytes.size() < bytesPerFile)
            bytes += asset->id.toUtf8();
        out.write(bytes.left(bytesPerFile));
        out.close();
        co_return file;
    }
    void dispose(const PreparedFile &file) override {
        ++disposed;
        file.dispose();
    }
    // Prepared files still on disk.
    int leftOver() const {
        int count = 0;
        QDir root(dir.path());
        for (const QString &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            count += static_cast<int>(QDir(root.filePath(sub)).entryList(QDir::Files | QDir::Hidden).size());
        return count;
    }
};

// What a scripted upload of one file name does.
struct UploadScript {
    enum class Kind { ok, err, throws, held } kind = Kind::ok;
    QString message;            // for err and throws
    std::shared_ptr<Door> door; // for held: the upload answers Ok when it opens
    // held: hands the file off (as a destination that only waits on its disk now)
    // before it waits for the door.
    bool handsOff = false;
};

// A transport that follows a script and counts what happens on it. Held uploads
// end Err "Connection closed" when the transport is closed.
class ScriptedTransport : public Transport {
public:
    struct State {
        Result<void> connectResult = Ok{};
        std::map<QString, UploadScript> scripts; // by file name (the last segment)
        int inFlight = 0;
        int peakInFlight = 0;
        int connects = 0;
        int closes = 0;
        QStringList uploadedPaths; // in completion order, Ok only
        QStringList existing;      // paths exists answers true for
    };

    ScriptedTransport(TransferTarget target, std::shared_ptr<State> state)
        : Transport(std::move(target)), m_state(std::move(state)) {}

    QCoro::Task<Result<void>> connect() override {
        ++m_state->connects;
        Result<void> answer = m_state->connectResult;
        co_return answer;
    }
    QCoro::Task<Result<QString>> test() override { co_return Ok{QStringLiteral("Ready.")}; }
    QCoro::Task<bool> exists(QString path) override { co_return m_state->existing.contains(path); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        State *state = m_state.get();
        const QString name = request.filename();
        UploadScript script;
        if (auto it = state->scripts.find(name); it != state->scripts.end())
            script = it->second;
        ++state->inFlight;
        state->peakInFlight = std::max(state->peakInFlight, state->inFlight);
        // Lets the other workers reach their uploads before this one ends.
        {
            QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(2));
            co_await pausing;
        }
        const qint64 size = QFileInfo(request.file).size();
        onProgress(0, 0);
        onProgress(size / 2, size);
        bool closed = false;
        if (script.kind == UploadScript::Kind::held) {
            if (script.handsOff && request.onHandoff)
                request.onHandoff();
            // Held until the test opens its door or the transport is closed.
            const std::shared_ptr<Door> door = script.door;
            while (!door->isOpen() && !m_closed) {
                QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(1));
                co_await pausing;
            }
            closed = !door->isOpen();
        }
        --state->inFlight;
        if (closed)
            co_return Err{QStringLiteral("Connection closed")};
        if (script.kind == UploadScript::Kind::err)
            co_return Err{script.message};
        if (script.kind == UploadScript::Kind::throws)
            throw std::runtime_error(script.message.toStdString());
        onProgress(size, size);
        state->uploadedPaths << request.path;
        co_return Ok{QStringLiteral("remote:") + request.path};
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString, QString, VerifyInput) override { co_return std::nullopt; }
    QCoro::Task<> close() override {
        ++m_state->closes;
        m_closed = true;
        co_return;
    }

private:
    bool m_closed = false;
    std::shared_ptr<State> m_state;
};

} // namespace mv::test

namespace mv::test {

class ScriptedTransports : public TransportFactory {
public:
    std::shared_ptr<ScriptedTransport::State> state = std::make_shared<ScriptedTransport::State>();
    int built = 0;
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        ++built;
        return std::make_unique<ScriptedTransport>(target, state);
    }
};

} // namespace mv::test
