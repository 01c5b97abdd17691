// Precompiled once per build for the test programs that link the test support without
// widgets (tests/MvTesting.cmake): GoogleTest, Qt Core, QCoro and the App headers most
// of them reach (the log, errors, the database, the providers, the messenger), which
// every such test source parses before a line of its own. Only headers whose meaning
// does not depend on the including target belong here (no QtTest: its macros read a
// per-target build folder).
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

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/state/common/app_providers.h"
#include "engine/messenger.h"
