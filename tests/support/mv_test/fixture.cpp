/*
 * Finds test fixtures through environment variables and reads single values from files in them.
 */
#include "mv_test/fixture.h"

#include <QFile>

namespace mv::test {

QString fixtureDir(const char *name) {
    // For example, "my-set.v1" is looked up as MV_FIXTURE_MY_SET_V1.
    QByteArray var = QByteArray("MV_FIXTURE_") + QByteArray(name).toUpper().replace('-', '_').replace('.', '_');
    return qEnvironmentVariable(var.constData());
}

QString fixtureValue(const char *name, const QString &key) {
    const QString dir = fixtureDir(name);
    // Without this check an unset variable would lead to a path at the file system root.
    if (dir.isEmpty())
        return QString();
    QFile f(dir + QLatin1Char('/') + key);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll()).trimmed();
}

} // namespace mv::test
