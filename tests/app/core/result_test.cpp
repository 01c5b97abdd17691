/*
 * Checks a result type that holds either a value or an error message with an optional exception.
 * Two helpers make the failures: one detects bad input and returns a plain message, the other
 * catches an exception and passes it along as the cause. The test reads both outcomes through the
 * accessors and through fold, which runs one of its two functions.
 */
#include "app/core/result.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {
Result<int> parse(const QString &s) {
    bool ok = false;
    const int v = s.toInt(&ok);
    if (!ok)
        return Err{QStringLiteral("not a number: ") + s};
    return Ok{v};
}

Result<void> caught() {
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // std::current_exception() has to be called inside the handler; outside it there is no
        // exception to keep.
        return Err{QStringLiteral("Local copy failed: disk full"), std::current_exception()};
    }
}
} // namespace

TEST(ResultTest, OkErrAndFold) {
    const auto ok = parse(QStringLiteral("42"));
    ASSERT_TRUE(ok.isOk());
    EXPECT_EQ(ok.value(), 42);
    EXPECT_EQ(ok.fold([](int v) { return v * 2; }, [](const QString &) { return -1; }), 84);

    const auto err = parse(QStringLiteral("x"));
    ASSERT_TRUE(err.isErr());
    EXPECT_EQ(err.message(), "not a number: x");
    EXPECT_FALSE(err.cause()); // detected, not caught
    EXPECT_EQ(err.fold([](int) { return QString(); }, [](const QString &m) { return m; }), "not a number: x");
    EXPECT_THROW((void)err.value(), std::logic_error);

    const Result<void> v = Ok{};
    EXPECT_TRUE(v.isOk());
    EXPECT_EQ(v.fold([] { return 1; }, [](const QString &) { return 2; }), 1);

    const auto failed = caught();
    ASSERT_TRUE(failed.isErr());
    ASSERT_TRUE(failed.cause());
    try {
        std::rethrow_exception(failed.cause());
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
}
