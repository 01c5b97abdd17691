/*
 * Each position request is counted, optionally waits on a latch, and then gives a position,
 * nothing or an exception, as the public fields say.
 */
#pragma once

// A location source whose answer the test sets; it may hold the reading open.

#include "app/services/platform/location_service.h"
#include "mv_test/latch.h"

#include <stdexcept>

namespace mv::test {

class FakeLocation : public LocationSource {
public:
    enum class Answer { fix, none, denied, broken };
    Answer answer = Answer::fix;
    GeoPosition fix{52.52, 13.405};
    LocationPermission state = LocationPermission::notDetermined;
    // Not owned; the latch must outlive a reading that waits on it.
    Latch *hold = nullptr;
    int reads = 0;

    LocationPermission permission() const override { return state; }
    QCoro::Task<> startUpdates() override { co_return; }
    void stopUpdates() override {}
    QCoro::Task<std::optional<GeoPosition>> currentPosition() override {
        ++reads;
        if (hold) {
            Latch::Awaiter held = hold->wait();
            co_await held;
        }
        // Looked at only after the wait, so a test can still change the answer while the reading
        // is held.
        if (answer == Answer::denied) {
            // Set before the throw, so whoever catches the refusal already sees it in
            // permission().
            state = LocationPermission::deniedForever;
            throw LocationDenied(QStringLiteral("refused"));
        }
        if (answer == Answer::broken)
            throw std::runtime_error("no location service");
        std::optional<GeoPosition> result;
        if (answer == Answer::fix)
            result = fix;
        co_return result;
    }
};

} // namespace mv::test
