#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace mv {

// Runs the saves of one store one at a time, in call order, each after the previous
// one ended, well or not. Without it two quick changes each start a save, and an
// older list could reach the store last. Main thread only.
class SaveQueue {
public:
    SaveQueue();
    ~SaveQueue();
    SaveQueue(const SaveQueue &) = delete;
    SaveQueue &operator=(const SaveQueue &) = delete;

    // Waits for every earlier save, runs `work`, and passes on its outcome.
    QCoro::Task<> run(std::function<QCoro::Task<>()> work);

private:
    class Gate;
    std::shared_ptr<Gate> m_tail;
};

} // namespace mv
