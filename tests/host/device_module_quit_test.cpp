// Quitting while the device module is still being opened: nothing waits for the
// opening, and what waited for the module is answered as it goes.
#include "engine/private_libraries.h"
#include "host/device_module.h"
#include "host/system_bridge.h"

#include "mv_test/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

using namespace mv;
using namespace mv::host;

// A program that quits while a listing of Apple devices waits for the module, whose
// opening the test holds: the module's answer would come through the event loop,
// which has stopped. The module goes at once, without waiting for its opener, and the
// listing is answered with none rather than keeping its worker (and the program's
// end) waiting out the listing's own minute. The opener finishes later, on its own.
namespace {
// The opening the test holds; shared with the opener, which may outlive a test that failed.
struct HeldOpening {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> moduleGone = false;
    // Whether the module had gone when the opener went on.
    std::promise<bool> opened;
};
} // namespace

TEST(DeviceModule, QuittingWhileItOpensWaitsForNeitherTheOpenerNorTheListing) {
    const auto hold = std::make_shared<HeldOpening>();
    std::future<bool> goneBeforeRelease = hold->opened.get_future();
    std::future<std::optional<ValueList>> listing;
    {
        DeviceModule module(QStringLiteral(MV_DEVICE_MODULE), [hold](const QString &path, QString *why) {
            // Held until the test lets go; the bound only ends a hang, when the
            // module's end waits for its opener.
            hold->released.wait_for(std::chrono::seconds(60));
            const bool gone = hold->moduleGone;
            void *handle = openModule(path, why);
            hold->opened.set_value(gone);
            return handle;
        });
        const std::shared_ptr<AppleDeviceLister> lister = module.lister();
        // The listing asks the main thread to open the module, then waits for it.
        listing = std::async(std::launch::async, [lister] { return lister->listDevices(); });
        ASSERT_TRUE(test::processEventsUntil([&] { return module.state() != DeviceModule::State::waiting; },
                                             std::chrono::seconds(60)));
        ASSERT_EQ(module.state(), DeviceModule::State::loading);
        // The module goes before its opening is answered: no event is processed again.
    }
    hold->moduleGone = true;
    // The listing is answered, with none, while the opener is still held.
    const bool listingAnswered = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    hold->release.set_value();

    ASSERT_EQ(goneBeforeRelease.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(goneBeforeRelease.get()) << "the module's end waited for its opener";
    ASSERT_TRUE(listingAnswered) << "the listing was still waiting after the module had gone";
    EXPECT_FALSE(listing.get().has_value());
    // The opener posts nothing for a module that has gone.
    test::drainEvents();
}
