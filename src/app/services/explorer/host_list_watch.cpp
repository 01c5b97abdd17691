/*
 * Reads a host list in a loop that runs at most once at a time and hands each result to the
 * owner's callbacks. The watch and the running loop share one State, so a reply that arrives after
 * the watch is gone still finds valid memory and sees `alive` cleared. Events only start the loop
 * or set a flag that makes it go round again.
 */
#include "app/services/explorer/host_list_watch.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/services/platform/mac_system.h"

#include <optional>

namespace mv {

struct HostListWatch::State {
    MacSystem *system = nullptr;
    QString method;
    QString eventType;
    Publish publish;
    Fail fail;
    bool alive = true;
    bool reading = false;
    bool again = false;
    bool ended = false; // a reading failed: the stream is over
};

namespace {

QCoro::Task<> readLoop(std::shared_ptr<HostListWatch::State> state);

void read(const std::shared_ptr<HostListWatch::State> &state)
{
    if (state->ended)
        return;
    // Several events during one reading set the same flag, so three of them cost one further
    // reading, not three.
    if (state->reading) {
        state->again = true;
        return;
    }
    state->reading = true;
    launch(readLoop(state), state->eventType);
}

QCoro::Task<> readLoop(std::shared_ptr<HostListWatch::State> state)
{
    do {
        // Cleared before the call, not after: an event during the reading must survive to the
        // loop's condition.
        state->again = false;
        ValueList entries;
        std::optional<QString> error;
        try {
            QCoro::Task<ValueList> call = state->system->invokeList(state->method);
            entries = co_await std::move(call);
        } catch (...) {
            error = describeError(std::current_exception());
        }
        // The watch may have been destroyed during the wait, and its callbacks may refer to things
        // that went with it.
        if (!state->alive)
            co_return;
        if (!error) {
            try {
                state->publish(entries);
            } catch (...) {
                error = describeError(std::current_exception());
            }
        }
        // Checked again because `publish` runs the owner's code, which may destroy the watch.
        if (!state->alive)
            co_return;
        if (error) {
            // Set before `fail` runs, so an event raised from inside it starts no new reading.
            state->ended = true;
            state->fail(*error);
            co_return;
        }
    } while (state->again);
    // No suspension lies between the last test of `again` and this line, so an event handled on
    // this thread cannot fall between them.
    state->reading = false;
}

} // namespace

HostListWatch::HostListWatch(MacSystem &system, QString method, QString eventType, Publish publish, Fail fail)
    : m_state(std::make_shared<State>())
{
    m_state->system = &system;
    m_state->method = std::move(method);
    m_state->eventType = std::move(eventType);
    m_state->publish = std::move(publish);
    m_state->fail = std::move(fail);
    // Subscribed before the first reading: a change during it is not missed.
    connect(&system, &MacSystem::event, this, [this](const Value &event) {
        const QString *type = event["type"].string();
        if (type && *type == m_state->eventType)
            read(m_state);
    });
    read(m_state);
}

// Does not stop a reading in progress; the loop leaves at its next check.
HostListWatch::~HostListWatch() { m_state->alive = false; }

} // namespace mv
