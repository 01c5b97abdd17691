#include "app/data/stores/preference_store.h"

#include "mv_test/async.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <numeric>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::runSync;

// What one key reads as, in each kind; null where the kind gives nothing.
QJsonObject readAll(const PreferenceStore &store, const QString &key) {
    const auto text = runSync(store.getString(key));
    const auto list = runSync(store.getStringList(key));
    const auto flag = runSync(store.getBool(key));
    const auto number = runSync(store.getInt(key));
    QJsonObject kinds;
    kinds["text"] = text ? QJsonValue(*text) : QJsonValue();
    kinds["list"] = list ? QJsonValue(QJsonArray::fromStringList(*list)) : QJsonValue();
    kinds["bool"] = flag ? QJsonValue(*flag) : QJsonValue();
    kinds["int"] = number ? QJsonValue(QString::number(*number)) : QJsonValue();
    return kinds;
}

QByteArray runProbe(const QStringList &args) {
    QProcess probe;
    probe.start(QCoreApplication::applicationDirPath() + "/preference_probe", args);
    EXPECT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    return probe.readAllStandardOutput();
}

QJsonObject kinds(QJsonValue text, QJsonValue list, QJsonValue flag, QJsonValue number) {
    return QJsonObject{{"text", text}, {"list", list}, {"bool", flag}, {"int", number}};
}

class PreferenceStoreTest : public ::testing::Test {
protected:
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath("config/Murnavelle/murnavelle.conf");
    PreferenceStore m_store{m_path};
};

TEST_F(PreferenceStoreTest, ValuesSurviveASecondProcess) {
    const QString json = QString::fromUtf8("{\"a\": \"x, y\", \"q\": \"say \\\"hi\\\"\", \"path\": \"C:\\\\dir\","
                                           " \"raw\": \"tab\there\nnext; line = 1\", \"name\": \"é 😀\"}");
    const QString twoItems = QStringLiteral("b,c");
    const QJsonValue none;

    runSync(m_store.setString("json", json));
    runSync(m_store.setStringList("one", {"only, item"}));
    runSync(m_store.setStringList("two", {"a", twoItems}));
    runSync(m_store.setStringList("empty", {}));
    runSync(m_store.setString("at", "@Invalid()"));
    runSync(m_store.setString("atText", "@mention"));
    runSync(m_store.setInt("big", (qint64(1) << 53) + 1));
    runSync(m_store.setInt("negative", -42));
    runSync(m_store.setBool("on", true));
    runSync(m_store.setBool("off", false));
    runSync(m_store.setString("word", "hello"));
    runSync(m_store.setString("gone", "soon"));
    runSync(m_store.remove("gone"));
    runSync(m_store.remove("neverThere"));

    const std::vector<std::pair<QString, QJsonObject>> expected = {
        {"json", kinds(json, QJsonArray{json}, none, none)},
        {"one", kinds("only, item", QJsonArray{"only, item"}, none, none)},
        {"two", kinds(none, QJsonArray{"a", twoItems}, none, none)},
        {"empty", kinds(none, QJsonArray{}, none, none)},
        {"at", kinds("@Invalid()", QJsonArray{"@Invalid()"}, none, none)},
        {"atText", kinds("@mention", QJsonArray{"@mention"}, none, none)},
        {"big", kinds("9007199254740993", QJsonArray{"9007199254740993"}, none, "9007199254740993")},
        {"negative", kinds("-42", QJsonArray{"-42"}, none, "-42")},
        {"on", kinds("true", QJsonArray{"true"}, true, none)},
        {"off", kinds("false", QJsonArray{"false"}, false, none)},
        {"word", kinds("hello", QJsonArray{"hello"}, none, none)},
        {"gone", kinds(none, none, none, none)},
        {"missing", kinds(none, none, none, none)},
    };

    QStringList keys;
    for (const auto &[key, value] : expected)
        keys << key;
    const QJsonObject other = QJsonDocument::fromJson(runProbe(QStringList{"read", m_path} + keys)).object();
    for (const auto &[key, value] : expected) {
        // This process and another one read the same text: both must give the same answers.
        EXPECT_EQ(readAll(m_store, key), value) << "this process, key " << key.toStdString();
        EXPECT_EQ(other.value(key).toObject(), value) << "second process, key " << key.toStdString();
    }

    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int keyLines = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('['))
            continue;
        EXPECT_TRUE(line.startsWith("murnavelle.")) << line.toStdString();
        ++keyLines;
    }
    EXPECT_EQ(keyLines, 11);
}

TEST_F(PreferenceStoreTest, TwoProcessesKeepEachOthersKeys) {
    runSync(m_store.setString("mine", "1"));
    runProbe({"write", m_path, "theirs", "2"});
    EXPECT_EQ(runSync(m_store.getString("theirs")), std::optional<QString>("2"));
    runSync(m_store.setString("later", "3"));
    const QJsonObject other = QJsonDocument::fromJson(runProbe({"read", m_path, "mine", "theirs", "later"})).object();
    EXPECT_EQ(other["mine"]["text"], "1");
    EXPECT_EQ(other["theirs"]["text"], "2");
    EXPECT_EQ(other["later"]["text"], "3");
}

TEST_F(PreferenceStoreTest, WritesCompleteInCallOrder) {
    std::vector<int> finished;
    auto write = [&](int i) -> QCoro::Task<> {
        co_await m_store.setString("counter", QString::number(i));
        finished.push_back(i);
    };
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 20; ++i)
        tasks.push_back(write(i));
    for (auto &task : tasks)
        runSync(std::move(task));
    std::vector<int> inOrder(20);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(finished, inOrder);
    EXPECT_EQ(runSync(m_store.getString("counter")), std::optional<QString>("19"));
}

TEST_F(PreferenceStoreTest, AFailedWriteReachesTheCaller) {
    // The configuration folder cannot be made: its parent is a regular file.
    QFile blocker(m_dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const PreferenceStore store(m_dir.filePath("blocked/Murnavelle/murnavelle.conf"));
    try {
        runSync(store.setString("targets_v1", "secret-looking value"));
        FAIL() << "the write did not fail";
    } catch (const PreferenceError &error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains("targets_v1"));
        EXPECT_FALSE(QString::fromUtf8(error.what()).contains("secret-looking"));
    }
    EXPECT_THROW(runSync(store.setStringList("list", {"a"})), PreferenceError);
}

// Files of this process may grow to at most `bytes` while it lives (as on a full
// disk); writes past it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_saved;
        limited.rlim_cur = rlim_t(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
};

TEST_F(PreferenceStoreTest, AFailedWriteIsNeitherReadBackNorWrittenLater) {
    runSync(m_store.setString("name", "stored"));
    runSync(m_store.setString("other", "1"));
    const QString unsaved(4096, QLatin1Char('u'));
    {
        const FileSizeLimit full(QFileInfo(m_path).size());
        EXPECT_THROW(runSync(m_store.setString("name", unsaved)), PreferenceError);
        EXPECT_EQ(runSync(m_store.getString("name")), std::optional<QString>("stored"));
    }
    // Room again: a read, then a write of another key, must not carry the failed value.
    EXPECT_EQ(runSync(m_store.getString("name")), std::optional<QString>("stored"));
    runSync(m_store.setString("other", "2"));
    EXPECT_EQ(runSync(m_store.getString("name")), std::optional<QString>("stored"));
    const QJsonObject other = QJsonDocument::fromJson(runProbe({"read", m_path, "name", "other"})).object();
    EXPECT_EQ(other["name"]["text"], "stored");
    EXPECT_EQ(other["other"]["text"], "2");
}

TEST_F(PreferenceStoreTest, OnlyTheOwnerCanReadTheFile) {
    runSync(m_store.setString("host", "nas.local"));
    EXPECT_EQ(QFileInfo(m_path).permissions() & 0x0077, 0) << "the file is open to others";
    EXPECT_EQ(QFileInfo(QFileInfo(m_path).path()).permissions() & 0x0077, 0) << "the folder is open to others";

    // A file made earlier, open to everyone, is closed by the next write.
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                      QFileDevice::ReadOther);
    runSync(m_store.setString("user", "me"));
    EXPECT_EQ(QFileInfo(m_path).permissions() & 0x0077, 0);
    EXPECT_EQ(runSync(m_store.getString("host")), std::optional<QString>("nas.local"));
}

TEST_F(PreferenceStoreTest, ADamagedFileIsCopiedBeforeTheFirstWrite) {
    runSync(m_store.setString("settings", "{not json"));
    const QByteArray damaged = [&] {
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QDir folder = QFileInfo(m_path).dir();
    const QStringList pattern{QFileInfo(m_path).fileName() + ".damaged-*"};

    runSync(m_store.markDamaged());
    EXPECT_TRUE(folder.entryList(pattern, QDir::Files).isEmpty()) << "copied before any write";
    runSync(m_store.setString("settings", "{}"));
    runSync(m_store.setString("settings", "{\"a\":1}"));
    const QStringList copies = folder.entryList(pattern, QDir::Files);
    ASSERT_EQ(copies.size(), 1) << copies.join(", ").toStdString();
    QFile copy(folder.filePath(copies[0]));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), damaged);
    EXPECT_EQ(copy.permissions() & 0x0077, 0);
    EXPECT_EQ(runSync(m_store.getString("settings")), std::optional<QString>("{\"a\":1}"));

    // A file that is not a preference file at all: found by the store itself.
    const QString garbled = m_dir.filePath("config/Murnavelle/other.conf");
    const QByteArray junk("\x00\x01\x02garbage\xff\xfe\n", 14);
    {
        QFile f(garbled);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    const PreferenceStore other(garbled);
    EXPECT_EQ(runSync(other.getString("settings")), std::nullopt);
    runSync(other.setString("settings", "{}"));
    const QStringList otherCopies = folder.entryList({"other.conf.damaged-*"}, QDir::Files);
    ASSERT_EQ(otherCopies.size(), 1);
    QFile otherCopy(folder.filePath(otherCopies[0]));
    ASSERT_TRUE(otherCopy.open(QIODevice::ReadOnly));
    EXPECT_EQ(otherCopy.readAll(), junk);
    EXPECT_EQ(runSync(other.getString("settings")), std::optional<QString>("{}"));
}

} // namespace
} // namespace mv
