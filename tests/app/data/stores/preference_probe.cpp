// A second process on a preference file, as the headless background pass is:
//   preference_probe read FILE KEY...      prints every key read as each kind, as JSON
//   preference_probe write FILE KEY TEXT   stores one text
//   preference_probe write-list FILE KEY TEXT...   stores a list of texts
#include "app/data/stores/preference_store.h"

#include "mv_test/async.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    const mv::PreferenceStore store(args[1]);
    if (args[0] == QLatin1String("write") && args.size() == 4) {
        mv::test::runSync(store.setString(args[2], args[3]));
        return 0;
    }
    if (args[0] == QLatin1String("write-list") && args.size() >= 3) {
        mv::test::runSync(store.setStringList(args[2], args.mid(3)));
        return 0;
    }
    if (args[0] != QLatin1String("read"))
        return 2;
    QJsonObject out;
    for (const QString &key : args.mid(2)) {
        QJsonObject kinds;
        const auto text = mv::test::runSync(store.getString(key));
        const auto list = mv::test::runSync(store.getStringList(key));
        const auto flag = mv::test::runSync(store.getBool(key));
        const auto number = mv::test::runSync(store.getInt(key));
        kinds[QStringLiteral("text")] = text ? QJsonValue(*text) : QJsonValue();
        kinds[QStringLiteral("list")] = list ? QJsonValue(QJsonArray::fromStringList(*list)) : QJsonValue();
        kinds[QStringLiteral("bool")] = flag ? QJsonValue(*flag) : QJsonValue();
        // As text: a double would lose 2^53 + 1.
        kinds[QStringLiteral("int")] = number ? QJsonValue(QString::number(*number)) : QJsonValue();
        out[key] = kinds;
    }
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
