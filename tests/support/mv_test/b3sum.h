#pragma once

// b3sum's digests for tests. A run that fails records a failure of the current
// test, and what stands in for each digest it could not give is unequal to every
// other value, so a comparison of two failed digests never passes.

#include "mv_test/b3sum_run.h"

#include <gtest/gtest.h>

#include <atomic>

namespace mv::test {

namespace detail {

inline QStringList failedDigests(const QString &why, qsizetype count) {
    static std::atomic<int> failures{0};
    ADD_FAILURE() << why.toStdString();
    QStringList none;
    for (qsizetype i = 0; i < count; ++i)
        none << QStringLiteral("<no digest %1: %2>").arg(++failures).arg(why);
    return none;
}

inline QStringList checked(const B3sumRun &run, qsizetype count) {
    if (run.error.isEmpty())
        return run.digests;
    return failedDigests(run.error, count);
}

} // namespace detail

// The digests of `files`, in order.
inline QStringList b3sums(const QStringList &files) {
    if (files.isEmpty())
        return {};
    return detail::checked(runB3sum(files), files.size());
}

// The digest of one file.
inline QString b3sum(const QString &file) { return b3sums({file}).value(0); }

// The digest of `bytes`.
inline QString b3sumOf(const QByteArray &bytes) { return detail::checked(runB3sum({}, bytes), 1).value(0); }

} // namespace mv::test
