#include "app/core/run_in_pool.h"

#include <QThread>

namespace mv::detail {

QObject *threadResumeContext() {
    // Deliberately never deleted: a resumption may still be queued for it when the
    // thread's other objects go, and one small object per thread costs nothing.
    thread_local QObject *context = new QObject;
    return context;
}

} // namespace mv::detail

namespace mv {

QThreadPool &fileSystemPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process; idle workers expire
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

} // namespace mv
