// Hashes files through App's binding and prints "<hex> <size>" or "error: <text>"
// for each; the location test runs it from other working directories and from an
// install.   blake3_probe [--chdir DIR] FILE...

#include "app/blake3_ffi/blake3.h"
#include "mv_test/async.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == "--chdir") {
        if (!QDir::setCurrent(args[1]))
            return 2;
        args = args.mid(2);
    }
    if (args.isEmpty())
        return 2;
    int status = 0;
    for (const QString &file : args) {
        try {
            const mv::Blake3FileHash h = mv::test::runSync(mv::Blake3::hashFile(file));
            std::printf("%s %lld\n", qPrintable(h.digest.hex()), static_cast<long long>(h.size));
        } catch (const std::exception &e) {
            std::printf("error: %s\n", e.what());
            status = 1;
        }
    }
    return status;
}
