#pragma once

#include "app/core/errors.h"
#include "app/services/transport/http/http_types.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How the cloud transports wait when their service answers "not now" (a rate
// limit, or a server error worth another try): as the answer's Retry-After says,
// else 1 s, 2 s, 4 s; at most three waits for one call and none longer than a
// minute, so that a busy service costs an upload a bounded time before it fails
// with a sentence a user understands.
namespace mv {

// An HTTP refusal worded for the user: it prints as its text alone.
class WordedHttpError : public HttpError {
public:
    WordedHttpError(const QString &text, int status);
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

namespace servicewait {

inline constexpr int kMaxWaits = 3;
inline constexpr std::chrono::seconds kLongestWait{60};

// The wait a Retry-After header asks for, in seconds or as an HTTP date; none
// without a readable one. A date in the past is no wait.
std::optional<std::chrono::milliseconds> retryAfter(const HttpResponse &response, Timestamp now);

// 1 s, 2 s, 4 s … by the waits so far, and up to half a second more at random, so
// that uploads refused together do not all come back at the same moment.
std::chrono::milliseconds backoff(int waitsSoFar);

} // namespace servicewait

// The waits of one transport, timed on its clock. `cancelAll` (the transport's
// close) ends every wait in progress at once.
class ServiceWaits {
public:
    explicit ServiceWaits(Clock &clock);
    ~ServiceWaits();
    ServiceWaits(const ServiceWaits &) = delete;
    ServiceWaits &operator=(const ServiceWaits &) = delete;

    Clock &clock() const { return m_clock; }

    // True once `delay` has passed; false when cancelAll came first. Resumes on a
    // later turn of the event loop, never inside cancelAll.
    QCoro::Task<bool> sleep(std::chrono::milliseconds delay);
    void cancelAll();

    struct Pending;

private:
    Clock &m_clock;
    std::vector<std::weak_ptr<Pending>> m_pending;
};

// The waits of one call (a request and its repeats).
class CallWaits {
public:
    // Each wait is logged under `tag`.
    CallWaits(std::shared_ptr<ServiceWaits> waits, QString tag);

    // Waits as `answer` asks (`asked`, when the service said how long some other
    // way than Retry-After) and answers true. Answers false at once when the bound
    // is reached: three waits already, or a wait longer than a minute asked for.
    // Throws HttpError (cancelled, naming `url`) when the wait was cut short.
    QCoro::Task<bool> after(HttpResponse answer, QString url,
                            std::optional<std::chrono::milliseconds> asked = std::nullopt);
    // `clause` ("Dropbox is limiting …") made a sentence saying why the waiting
    // stopped, once `after` answered false.
    QString giveUp(const QString &clause) const;
    // The call moved on: the next refusal starts a new count.
    void reset() { m_count = 0; }
    int count() const { return m_count; }

private:
    std::shared_ptr<ServiceWaits> m_waits;
    QString m_tag;
    int m_count = 0;
    // What the service asked for when it was more than the longest wait.
    std::optional<std::chrono::milliseconds> m_tooLong;
};

} // namespace mv
