/*
 * Works out how long to pause before asking a cloud service again, and makes the pause
 * cancellable. CallWaits::after takes the Retry-After header first, then the caller's own figure,
 * then a growing backoff, and sleeps through the ServiceWaits it shares. ServiceWaits tracks its
 * sleeping coroutines so that cancelAll can end them early, which `after` turns into a Cancelled
 * error. When `after` answers false, giveUp words the reason.
 */
#include "app/services/transport/cloud/service_wait.h"

#include "app/core/format.h"
#include "app/core/log.h"
#include "app/services/transport/http/url_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <coroutine>
#include <utility>

namespace mv {

WordedHttpError::WordedHttpError(const QString &text, int status)
    : HttpError(HttpError::Kind::Status, text, QString(), status), m_text(text.toStdString()) {}

namespace servicewait {

// Accepts both forms of the header, a number of seconds ("120" gives 120000 ms) or an HTTP date,
// measured against `now`. A missing, negative or unreadable value gives none, so the caller falls
// back to another delay.
std::optional<std::chrono::milliseconds> retryAfter(const HttpResponse &response, Timestamp now) {
    const QByteArray text = response.header("retry-after").trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    // Nine digits are more than thirty years: anything longer is no wait we keep.
    const qint64 seconds = text.size() <= 9 ? text.toLongLong(&isNumber) : 0;
    // Text longer than nine characters leaves isNumber false and is tried as a date; a long row of
    // digits fails there and gives none.
    if (isNumber) {
        if (seconds < 0)
            return std::nullopt;
        return std::chrono::milliseconds(seconds * 1000);
    }
    // An HTTP date ends in "GMT", which Qt's RFC 2822 reader does not take.
    QString date = QString::fromLatin1(text);
    if (date.endsWith(QLatin1String(" GMT")))
        date = date.chopped(4) + QLatin1String(" +0000");
    const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!at.isValid())
        return std::nullopt;
    // A date already past gives a wait of zero, not a negative one.
    return std::chrono::milliseconds(std::max<qint64>(0, at.toMSecsSinceEpoch() - now.ms()));
}

std::chrono::milliseconds backoff(int waitsSoFar) {
    // The clamp bounds the shift: 0 waits give 1000 ms, 3 give 8000 and 6 or more give 64000, each
    // plus 0 to 499 ms at random so that parallel calls do not all return at the same moment.
    const int step = std::clamp(waitsSoFar, 0, 6);
    return std::chrono::milliseconds((qint64(1000) << step) + QRandomGenerator::global()->bounded(500));
}

} // namespace servicewait

// One sleep, ended by its timer or by cancelAll, whichever comes first. The sleeping coroutine
// owns it; the list and the callbacks hold it weakly.
struct ServiceWaits::Pending {
    std::shared_ptr<TimerHandle> timer;
    std::coroutine_handle<> waiter;
    bool done = false;
    bool cancelled = false;

    void end() {
        if (done)
            return;
        // Set before resuming, and the handle is taken out first, so a second end() cannot resume
        // the coroutine again.
        done = true;
        if (const std::coroutine_handle<> h = std::exchange(waiter, {}))
            h.resume();
    }
};

namespace {

// Always a named local (GCC 12). A waiting coroutine destroyed first is not resumed.
struct PendingAwaiter {
    ServiceWaits::Pending *pending;

    bool await_ready() const noexcept { return pending->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
    void await_resume() const noexcept {}
    // Runs while the Pending still exists, because sleep() declares its shared_ptr before the
    // awaiter and locals are destroyed in reverse order.
    ~PendingAwaiter() { pending->waiter = {}; }
};

} // namespace

ServiceWaits::ServiceWaits(Clock &clock) : m_clock(clock) {}

// The sleepers resume later, from the event loop, when this object is gone. That works because
// sleep() uses only its own locals after the co_await; keep it so.
ServiceWaits::~ServiceWaits() { cancelAll(); }

QCoro::Task<bool> ServiceWaits::sleep(std::chrono::milliseconds delay) {
    auto pending = std::make_shared<Pending>();
    // Finished sleeps leave expired entries behind; dropping them here keeps the list from
    // growing.
    std::erase_if(m_pending, [](const std::weak_ptr<Pending> &p) { return p.expired(); });
    m_pending.push_back(pending);
    // A strong capture would form a cycle, as the Pending owns the timer handle and the callback
    // would own the Pending.
    std::weak_ptr<Pending> weak = pending;
    pending->timer = m_clock.schedule(delay, nullptr, [weak] {
        if (const auto alive = weak.lock())
            alive->end();
    });
    PendingAwaiter awaiter{pending.get()};
    co_await awaiter;
    const bool passed = !pending->cancelled;
    co_return passed;
}

void ServiceWaits::cancelAll() {
    for (const std::weak_ptr<Pending> &weak : std::exchange(m_pending, {})) {
        const auto pending = weak.lock();
        if (!pending || pending->done)
            continue;
        // Marked at once although the coroutine resumes later, so sleep() answers false when it
        // gets to run.
        pending->cancelled = true;
        if (pending->timer)
            pending->timer->cancel();
        // Not inside the caller's stack: close() must return before the upload goes on.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (const auto alive = weak.lock())
                    alive->end();
            },
            Qt::QueuedConnection);
    }
}

CallWaits::CallWaits(std::shared_ptr<ServiceWaits> waits, QString tag) : m_waits(std::move(waits)), m_tag(std::move(tag)) {}

// True means the pause has passed and the request may be repeated; false means give up, with
// giveUp() for the text. Cancellation throws instead, so it is not mistaken for a service that
// stayed busy.
QCoro::Task<bool> CallWaits::after(HttpResponse answer, QString url, std::optional<std::chrono::milliseconds> asked) {
    std::optional<std::chrono::milliseconds> wait = servicewait::retryAfter(answer, m_waits->clock().now());
    if (!wait)
        wait = asked;
    if (m_count >= servicewait::kMaxWaits)
        co_return false;
    // A longer pause is refused, not shortened, since asking earlier would go against the
    // service's answer. The length is kept for giveUp().
    if (wait && *wait > servicewait::kLongestWait) {
        m_tooLong = wait;
        co_return false;
    }
    if (!wait)
        wait = servicewait::backoff(m_count);
    // Raised after backoff() has read it, so the first wait uses step 0.
    ++m_count;
    Log::i(m_tag, QStringLiteral("HTTP %1 from %2: asking again in %3")
                      .arg(answer.status)
                      .arg(cleanUrl(QUrl(url)), formatDuration(std::chrono::duration_cast<std::chrono::microseconds>(*wait))));
    // Held here: the transport may drop its waits (close) while this one runs.
    const std::shared_ptr<ServiceWaits> waits = m_waits;
    QCoro::Task<bool> sleeping = waits->sleep(*wait);
    const bool passed = co_await sleeping;
    if (!passed)
        throw HttpError(HttpError::Kind::Cancelled, QStringLiteral("cancelled"), cleanUrl(QUrl(url)));
    co_return true;
}

// Meant for use after after() has answered false: without a recorded long pause, the text says
// that all kMaxWaits waits were spent.
QString CallWaits::giveUp(const QString &clause) const {
    if (m_tooLong) {
        return clause + QStringLiteral(", and asks for a pause of %1. Try again later.")
                            .arg(formatDuration(std::chrono::duration_cast<std::chrono::microseconds>(*m_tooLong)));
    }
    return clause + QStringLiteral(", still after %1 waits. Try again in a few minutes.").arg(servicewait::kMaxWaits);
}

} // namespace mv
