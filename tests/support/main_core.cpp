/*
 * Runs the linked tests under a QCoreApplication, without widgets, and with Qt's standard paths in
 * test mode from the start.
 */
#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "mv_test/crash_trace.h"

int main(int argc, char **argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Murnavelle"));
    ::testing::InitGoogleTest(&argc, argv);
    mv::test::installCrashTrace();
    return RUN_ALL_TESTS();
}
