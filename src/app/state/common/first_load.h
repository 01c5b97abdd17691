#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace mv {

// The first read of a controller's store, shared by everyone who needs it: the
// start-up's load and any change made before it (a change must build on the stored
// value, not on the defaults). Main thread only.
class FirstLoad {
public:
    using Read = std::function<QCoro::Task<>()>;

    FirstLoad();
    ~FirstLoad();
    FirstLoad(const FirstLoad &) = delete;
    FirstLoad &operator=(const FirstLoad &) = delete;

    bool done() const { return m_done; }

    // Waits for the read going on, or starts `read` when none has started or the
    // last one failed; rethrows its error.
    QCoro::Task<> join(Read read);
    // Like `join`, but a read that fails is tried once more before the error is
    // thrown; after a read that had already failed, only one more is made.
    QCoro::Task<> joinRetrying(Read read);

private:
    struct Attempt;
    static QCoro::Task<> drive(QCoro::Task<> task, std::shared_ptr<Attempt> attempt, std::shared_ptr<bool> done);

    std::shared_ptr<Attempt> m_current;
    std::shared_ptr<bool> m_doneFlag;
    bool &m_done;
};

} // namespace mv
