// Takes the transfer lock at the path given and holds it until a line arrives on
// stdin (or stdin closes), standing in for another process that sends: an app, or,
// given "--background-pass=…" after the path, a background pass (the holder is told
// by its command line). Prints "taken", or "held elsewhere" (status 3), or "failed"
// (status 4). Given "--ask" after the path, it only tells who holds the lock as this
// program sees it: "app <pid>", "background pass <pid>" or "unknown <pid>".
#include "app/services/auto/transfer_lock.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: transfer_lock_holder LOCKFILE [--background-pass=any|--ask]\n");
        return 2;
    }
    const bool ask = argc == 3 && std::strcmp(argv[2], "--ask") == 0;
    mv::TransferLock lock(QString::fromLocal8Bit(argv[1]));
    switch (lock.tryTake()) {
    case mv::TransferLock::Take::taken:
        break;
    case mv::TransferLock::Take::heldElsewhere:
        if (ask) {
            const mv::TransferLock::Holder holder = lock.holder();
            const char *kind = holder.kind == mv::TransferLock::Holder::Kind::app              ? "app"
                               : holder.kind == mv::TransferLock::Holder::Kind::backgroundPass ? "background pass"
                                                                                                : "unknown";
            std::printf("%s %lld\n", kind, static_cast<long long>(holder.pid));
            return 0;
        }
        std::puts("held elsewhere");
        return 3;
    case mv::TransferLock::Take::failed:
        std::printf("failed: %s\n", qPrintable(lock.problem()));
        return 4;
    }
    std::puts("taken");
    std::fflush(stdout);
    char line[64];
    (void)std::fgets(line, sizeof line, stdin);
    lock.release();
    return 0;
}
