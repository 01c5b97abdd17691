#pragma once

#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace mv::test {

// HOME in a temporary folder and the XDG_*_HOME variables unset for the whole test
// program, so that SFTP host keys, caches and settings go to the test's own folders.
// Register it once per program: ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment).
class TempHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("HOME", m_home.path().toUtf8());
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            qunsetenv(name);
    }

private:
    QTemporaryDir m_home;
};

} // namespace mv::test
