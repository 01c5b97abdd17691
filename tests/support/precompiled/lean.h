// Precompiled once per build for every test program that links the lean test support
// (tests/MvTesting.cmake): GoogleTest, Qt Core and QCoro, which every test source
// parses before a line of its own. Only headers whose meaning does not depend on the
// including target belong here (no QtTest: its macros read a per-target build folder).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
