/*
 * Keeps the totals of a transfer job in step with its items while both stay immutable values. The
 * constructor counts the items through add(), copyWith() recounts only when it is given a list,
 * and withItem() takes one old item out of the totals and puts its successor in. progress() then
 * reads the running sum without visiting the items.
 */
#include "app/data/models/transfer_job.h"

#include <algorithm>
#include <cmath>

namespace mv {

namespace transfer {
bool isFinal(ItemState state) {
    return state == ItemState::done || state == ItemState::failed || state == ItemState::skipped;
}
} // namespace transfer

bool isFinal(JobState state) {
    return state == JobState::completed || state == JobState::failed || state == JobState::cancelled;
}

namespace {
constexpr std::int64_t kUnit = std::int64_t(1) << 32;

// A failed or skipped item gives a full share just like a done one, so a job with failures can
// still reach progress 1. An uploading item at 0.25 gives 1073741824 units, a quarter of kUnit.
std::int64_t shareUnits(const TransferItem &item) {
    if (transfer::isFinal(item.state()))
        return kUnit;
    double p = item.progress();
    // NaN would pass through std::clamp unchanged and has no usable integer from llround, so it
    // counts as 0, as do the infinities.
    if (!std::isfinite(p))
        p = 0;
    // Bounded so that a wild value cannot overflow the sum.
    p = std::clamp(p, -1024.0, 1024.0);
    return std::llround(p * double(kUnit));
}
} // namespace

TransferItem TransferItem::copyWith(const Changes &c) const {
    TransferItem i = *this;
    i.m_state = c.state.value_or(m_state);
    i.m_progress = c.progress.value_or(m_progress);
    i.m_bytesSent = c.bytesSent.value_or(m_bytesSent);
    i.m_bytesTotal = c.bytesTotal.value_or(m_bytesTotal);
    if (c.remotePath)
        i.m_remotePath = c.remotePath;
    if (c.error)
        i.m_error = c.error;
    return i;
}

TransferJob::TransferJob(QString id, QString targetId, QString targetName, Items items, JobState state,
                         Timestamp startedAt, std::optional<Timestamp> finishedAt, std::optional<QString> error,
                         bool automatic)
    : m_id(std::move(id)), m_targetId(std::move(targetId)), m_targetName(std::move(targetName)),
      m_items(std::move(items)), m_state(state), m_startedAt(startedAt), m_finishedAt(std::move(finishedAt)),
      m_error(std::move(error)), m_automatic(automatic) {
    for (const TransferItem &item : m_items)
        add(item, +1);
}

void TransferJob::add(const TransferItem &item, int sign) {
    switch (item.state()) {
    case transfer::ItemState::done:
        m_succeeded += sign;
        break;
    case transfer::ItemState::failed:
        m_failed += sign;
        break;
    case transfer::ItemState::skipped:
        m_skipped += sign;
        break;
    default:
        break;
    }
    m_bytesSent += sign * item.bytesSent();
    m_progressUnits += sign * shareUnits(item);
}

double TransferJob::progress() const {
    if (m_items.empty())
        return 0;
    // One done item and one at 0.5 sum to 1.5 * 2^32; divided by 2 * 2^32 that is 0.75. Clamping
    // happens here and not on the stored sum, so that add() can take out exactly what it put in.
    const double mean = double(m_progressUnits) / (double(kUnit) * double(m_items.size()));
    return std::clamp(mean, 0.0, 1.0);
}

TransferJob TransferJob::copyWith(const Changes &c) const {
    // A list goes through the constructor because the totals held by this job describe the old
    // items.
    if (c.items)
        return TransferJob(m_id, m_targetId, m_targetName, *c.items, c.state.value_or(m_state), m_startedAt,
                           c.finishedAt ? c.finishedAt : m_finishedAt, c.error ? c.error : m_error, m_automatic);
    TransferJob j = *this;
    j.m_state = c.state.value_or(m_state);
    if (c.finishedAt)
        j.m_finishedAt = c.finishedAt;
    if (c.error)
        j.m_error = c.error;
    return j;
}

TransferJob TransferJob::withItem(std::size_t index, TransferItem item) const {
    TransferJob j = *this;
    j.add(m_items.at(index), -1);
    // Must come before the std::move below, which leaves `item` without reliable contents to
    // count.
    j.add(item, +1);
    j.m_items = m_items.set(index, std::move(item));
    return j;
}

} // namespace mv
