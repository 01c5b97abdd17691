#pragma once

#include "mv_test/native_temp_dir.h"

#include <QStringList>
#include <QTemporaryDir>

#include <cstdlib>
#include <mutex>

namespace mv::test {

// A temporary folder for the rest of the test program. Objects that hold one for the
// whole run are never destroyed on purpose (the order of static destruction is not
// theirs to know), so a plain QTemporaryDir of theirs stayed behind after every run;
// this one is removed when the program exits, by its bytes (see removeTreeNative).
class ProgramTempDir : public QTemporaryDir {
public:
    ProgramTempDir() {
        if (isValid())
            removeAtExit(path());
    }

private:
    static void removeAtExit(const QString &path) {
        static std::mutex lock;
        static QStringList *paths = new QStringList;
        static std::once_flag registered;
        std::call_once(registered, [] {
            std::atexit([] {
                const std::lock_guard<std::mutex> guard(lock);
                for (const QString &p : std::as_const(*paths))
                    removeTreeNative(p);
            });
        });
        const std::lock_guard<std::mutex> guard(lock);
        paths->append(path);
    }
};

} // namespace mv::test
