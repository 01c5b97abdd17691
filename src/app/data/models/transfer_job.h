#pragma once

#include "app/data/models/enum_names.h"
#include "app/data/models/persistent_vector.h"
#include "clock/timestamp.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mv::photolib {
struct Asset;
}

namespace mv {

namespace transfer {
// The state of one asset in a transfer job. done, failed and skipped are final.
enum class ItemState { queued, preparing, uploading, done, failed, skipped };
bool isFinal(ItemState state);
} // namespace transfer

// The state of a transfer job. completed, failed and cancelled are final.
enum class JobState { running, paused, completed, failed, cancelled };
bool isFinal(JobState state);

template <> struct EnumNames<transfer::ItemState> {
    static constexpr std::array<const char *, 6> names{"queued", "preparing", "uploading", "done", "failed", "skipped"};
};
template <> struct EnumNames<JobState> {
    static constexpr std::array<const char *, 5> names{"running", "paused", "completed", "failed", "cancelled"};
};

// One asset of a transfer job. An immutable value.
class TransferItem {
public:
    struct Changes {
        std::optional<transfer::ItemState> state{};
        std::optional<double> progress{};
        std::optional<std::int64_t> bytesSent{};
        std::optional<std::int64_t> bytesTotal{};
        std::optional<QString> remotePath{};
        std::optional<QString> error{};
    };

    // A new item: queued, nothing sent.
    explicit TransferItem(std::shared_ptr<const photolib::Asset> asset) : m_asset(std::move(asset)) {}

    const std::shared_ptr<const photolib::Asset> &asset() const { return m_asset; }
    transfer::ItemState state() const { return m_state; }
    double progress() const { return m_progress; }
    std::int64_t bytesSent() const { return m_bytesSent; }
    std::int64_t bytesTotal() const { return m_bytesTotal; }
    const std::optional<QString> &remotePath() const { return m_remotePath; }
    const std::optional<QString> &error() const { return m_error; }

    // remotePath and error, once set, stay set unless replaced.
    TransferItem copyWith(const Changes &changes) const;

    friend bool operator==(const TransferItem &, const TransferItem &) = default;

private:
    std::shared_ptr<const photolib::Asset> m_asset;
    transfer::ItemState m_state = transfer::ItemState::queued;
    double m_progress = 0;
    std::int64_t m_bytesSent = 0;
    std::int64_t m_bytesTotal = 0;
    std::optional<QString> m_remotePath;
    std::optional<QString> m_error;
};

// A snapshot of one run of the transfer engine. Immutable; the engine publishes a new
// snapshot after every change. The counts, bytes and progress are carried in the
// snapshot and adjusted by each change, so one item change costs O(log n), not O(n).
class TransferJob {
public:
    using Items = PersistentVector<TransferItem>;

    struct Changes {
        std::optional<Items> items{};
        std::optional<JobState> state{};
        std::optional<Timestamp> finishedAt{};
        std::optional<QString> error{};
    };

    TransferJob(QString id, QString targetId, QString targetName, Items items, JobState state, Timestamp startedAt,
                std::optional<Timestamp> finishedAt = std::nullopt, std::optional<QString> error = std::nullopt,
                bool automatic = false);
    TransferJob(QString id, QString targetId, QString targetName, std::vector<TransferItem> items, JobState state,
                Timestamp startedAt, std::optional<Timestamp> finishedAt = std::nullopt,
                std::optional<QString> error = std::nullopt, bool automatic = false)
        : TransferJob(std::move(id), std::move(targetId), std::move(targetName), Items(std::move(items)), state,
                      startedAt, std::move(finishedAt), std::move(error), automatic) {}

    const QString &id() const { return m_id; }
    const QString &targetId() const { return m_targetId; }
    const QString &targetName() const { return m_targetName; }
    const Items &items() const { return m_items; }
    JobState state() const { return m_state; }
    Timestamp startedAt() const { return m_startedAt; }
    const std::optional<Timestamp> &finishedAt() const { return m_finishedAt; }
    const std::optional<QString> &error() const { return m_error; }
    bool automatic() const { return m_automatic; }

    int succeeded() const { return m_succeeded; }
    int failed() const { return m_failed; }
    int skipped() const { return m_skipped; }
    int completed() const { return m_succeeded + m_failed + m_skipped; }
    std::int64_t bytesSent() const { return m_bytesSent; }
    // The mean over the items of 1 for a final item and its progress otherwise, in 0..1;
    // 0 without items.
    double progress() const;

    // New items are counted afresh (O(n)); the other fields are kept. Nothing can be
    // set back to none.
    TransferJob copyWith(const Changes &changes) const;
    // The job with item `index` replaced; the totals are adjusted from the old and new
    // item, never recounted.
    TransferJob withItem(std::size_t index, TransferItem item) const;

private:
    void add(const TransferItem &item, int sign);

    QString m_id;
    QString m_targetId;
    QString m_targetName;
    Items m_items;
    JobState m_state;
    Timestamp m_startedAt;
    std::optional<Timestamp> m_finishedAt;
    std::optional<QString> m_error;
    bool m_automatic;

    int m_succeeded = 0;
    int m_failed = 0;
    int m_skipped = 0;
    std::int64_t m_bytesSent = 0;
    // The sum of the items' shares in fixed point (1.0 = 2^32), so adding and removing
    // an item's share is exact and a job of only final items reads exactly 1.
    std::int64_t m_progressUnits = 0;
};

} // namespace mv
