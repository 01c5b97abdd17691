// How long a cloud service's "not now" asks to wait.
#include "app/services/transport/cloud/service_wait.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

TEST(ServiceWait, RetryAfterInSecondsOrAsADate) {
    const Timestamp now = Timestamp::fromMs(1'700'000'000'000); // Tue, 14 Nov 2023 22:13:20 GMT
    const struct {
        QByteArray header; // empty: none
        std::optional<std::chrono::milliseconds> wait;
    } cases[] = {
        {"", std::nullopt},
        {"7", 7s},
        {" 0 ", 0s},
        {"120", 120s},
        {"-3", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"Tue, 14 Nov 2023 22:14:50 GMT", 90s},
        {"Tue, 14 Nov 2023 22:00:00 GMT", 0s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header.toStdString());
        HttpResponse response;
        response.status = 429;
        if (!c.header.isEmpty())
            response.headers.insert("retry-after", c.header);
        EXPECT_EQ(servicewait::retryAfter(response, now), c.wait);
    }
}

} // namespace
