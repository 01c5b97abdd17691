#pragma once

// The Settings tab on a provider container with real stores: the preference file in
// a temporary folder (settings and rules), the desktop keyring (under
// keyring-session.sh), and a real receive server on a free loopback port. The tab is
// the shell's Settings tab in the program's window (mv_test/app_window.h), opened as
// a click on the sidebar does; App themes the window from these settings.

#include "app/core/log.h"
#include "app/data/repos/rules_repository.h"
#include "app/data/repos/settings_repository.h"
#include "app/services/server/receive_server.h"
#include "app/state/common/app_providers.h"
#include "app/ui/settings/settings_tab.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/stock.h"

#include "../widgets/ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/async.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace mv::test {

inline int freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// All the plain texts under `w`.
inline QStringList textsUnder(const QWidget *w)
{
    QStringList out;
    if (!w)
        return out;
    if (auto *own = qobject_cast<const TextLabel *>(w))
        out << own->text();
    for (const TextLabel *label : w->findChildren<TextLabel *>())
        out << label->text();
    return out;
}

// One HTTP GET on loopback, with the event loop turning meanwhile (the server asks
// the main thread for some answers): the status and the body.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};
inline HttpAnswer httpGet(int port, const QString &path, const QString &user = {}, const QString &password = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    if (!user.isEmpty())
        request.setRawHeader("Authorization", "Basic " + (user + u':' + password).toUtf8().toBase64());
    request.setTransferTimeout(10000);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    reply->deleteLater();
    return answer;
}

class SettingsTabTest : public UiTest {
protected:
    struct Shown {
        std::unique_ptr<AppWindow> app;
        Navigator *navigator = nullptr;
        SettingsTab *tab = nullptr;
        QWidget &window() const { return app->window(); }
    };

    void SetUp() override
    {
        UiTest::SetUp();
        Log::instance().clear();
        ASSERT_TRUE(dir.isValid());
        ReceiveServer::Config config;
        config.documentsFolder = dir.filePath(QStringLiteral("Documents"));
        config.bindAddress = QStringLiteral("127.0.0.1");
        server = std::make_unique<ReceiveServer>(config);
        port = freeLoopbackPort();
        // The stored settings start with the test's port.
        container = makeContainer();
        runSync(container->read(settingsProvider).load());
        runSync(container->read(settingsProvider).patch(
            [this](const AppSettings &s) { return s.copyWith({.serverPort = port, .deviceName = "Desk"}); }));
        // The keyring outlives a test: each starts without a password.
        runSync(container->read(serverPasswordProvider).set(QString()));
        Log::instance().clear();
    }
    void TearDown() override
    {
        // Work the test left going (a restart, say) ends before the tab and the stores go.
        waitForWork();
        shown.reset();
        // Saves still going on end before the folder goes: one more waits for them.
        if (container) {
            try {
                runSync(container->read(settingsProvider).patch([](const AppSettings &s) { return s; }));
            } catch (const std::exception &) {
                // The test broke the store on purpose.
            }
        }
        if (container && container->read(serverProvider).state().running)
            runSync(container->read(serverProvider).stop());
        container.reset();
        if (server)
            runSync(server->stop());
        server.reset();
        UiTest::TearDown();
    }

    QString preferenceFile() const { return dir.filePath(QStringLiteral("config/murnavelle.conf")); }

    std::unique_ptr<ProviderContainer> makeContainer()
    {
        auto c = std::make_unique<ProviderContainer>();
        const QString file = preferenceFile();
        c->overrideWith(settingsProvider, [this, file](ProviderContainer &) {
            SettingsController::Deps d = SettingsController::Deps::withRepository(SettingsRepository(PreferenceStore(file)));
            d.computerName = [] { return QStringLiteral("studio-pc"); };
            d.setNotificationsEnabled = [this](bool on) { notificationsPassedOn << on; };
            d.setIPhoneWifi = [](bool) {};
            return std::make_unique<SettingsController>(std::move(d));
        });
        c->overrideWith(rulesProvider, [file](ProviderContainer &) {
            return std::make_unique<RulesController>(RulesController::Deps::of(RulesRepository(PreferenceStore(file))));
        });
        c->overrideWith(netStatusProvider, [this](ProviderContainer &) {
            return std::make_unique<StreamProvider<NetStatus>>([this](StreamProvider<NetStatus> &p) {
                net = &p;
                return std::make_unique<QObject>();
            });
        });
        c->overrideWith(fullDiskAccessProvider, [this](ProviderContainer &) {
            return std::make_unique<FutureProvider<bool>>([this]() -> QCoro::Task<bool> {
                ++fullDiskAccessAsks;
                co_return true;
            });
        });
        c->overrideWith(serverPasswordProvider, [this](ProviderContainer &) {
            return std::make_unique<ReceivePasswordController>(secrets);
        });
        c->overrideWith(serverProvider, [this](ProviderContainer &cc) {
            ServerController::Deps d;
            d.settings = &cc.read(settingsProvider);
            d.password = &cc.read(serverPasswordProvider);
            d.server = server.get();
            return std::make_unique<ServerController>(std::move(d));
        });
        return c;
    }

    SettingsTab::Deps deps()
    {
        SettingsTab::Deps d;
        d.computerName = [] { return QStringLiteral("studio-pc"); };
        d.requestNotifications = [this]() -> QCoro::Task<bool> {
            ++notificationAsks;
            co_return false;
        };
        d.clearPhotoCache = [this]() -> QCoro::Task<> {
            ++cacheClears;
            co_return;
        };
        d.clearTransferRecords = [this]() -> QCoro::Task<> {
            ++resets;
            co_return;
        };
        return d;
    }

    // The program's window at `size` (the Settings tab beside the sidebar), the system
    // in brightness `b`, the stored look `look`.
    Shown &show(Brightness b = Brightness::dark, AppLook look = AppLook::darkroom, QSize size = {960, 1000},
                std::optional<SettingsTab::Deps> given = {})
    {
        shown.reset();
        if (settings().look() != look)
            runSync(container->read(settingsProvider).patch([look](const AppSettings &s) { return s.copyWith({.look = look}); }));
        shown = std::make_unique<Shown>();
        AppWindow::Options o;
        o.size = size;
        o.brightness = b;
        o.tabs[static_cast<std::size_t>(ShellTab::settings)] = [this, d = given ? *given : deps()] {
            shown->tab = new SettingsTab(*container, d);
            return shown->tab;
        };
        shown->app = std::make_unique<AppWindow>(*container, o);
        shown->navigator = &shown->app->navigator();
        shown->app->openTab(ShellTab::settings);
        settle();
        return *shown;
    }

    static void click(QWidget *w)
    {
        ASSERT_TRUE(w);
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    }
    // The row's view, scrolled into sight first (a click must land on it).
    QWidget *row(const QString &name)
    {
        QWidget *view = shown->tab->row(name);
        if (view)
            shown->tab->scrollArea()->ensureWidgetVisible(view, 0, 60);
        QApplication::processEvents();
        return view;
    }
    QStringList rowTexts(const QString &name) { return textsUnder(shown->tab->row(name)); }

    Dialog *openDialog(const QString &name)
    {
        for (Dialog *d : shown->window().findChildren<Dialog *>())
            if (!d->finished() && d->objectName() == name)
                return d;
        return nullptr;
    }
    // Taps the row, answers its prompt with `text` (none: Cancel; "\x1b": Escape),
    // and waits for everything the answer sets off.
    void answerPrompt(const QString &rowName, std::optional<QString> text)
    {
        click(row(rowName));
        Dialog *d = nullptr;
        waitFor([&] { return (d = openDialog(QStringLiteral("prompt"))) != nullptr; });
        ASSERT_TRUE(d) << rowName.toStdString();
        auto *field = d->findChild<TextField *>(QStringLiteral("promptField"));
        ASSERT_TRUE(field);
        EXPECT_TRUE(field->edit()->hasFocus()) << "the field takes the focus at once";
        if (text == QStringLiteral("\x1b")) {
            QTest::keyClick(field->edit(), Qt::Key_Escape);
        } else if (!text) {
            click(d->findChild<QWidget *>(QStringLiteral("dialogAction0")));
        } else {
            field->edit()->selectAll();
            QTest::keyClick(field->edit(), Qt::Key_Backspace);
            QTest::keyClicks(field->edit(), *text);
            click(d->findChild<QWidget *>(QStringLiteral("dialogAction1")));
        }
        QPointer<Dialog> alive(d);
        waitFor([&] { return !alive || alive->finished(); });
        settleWork();
    }
    // Whether the tab shown has work under way (a save, a keyring write, a restart).
    bool working() const { return shown && shown->tab && shown->tab->workRunning() > 0; }
    // Lets the tab's saves, keyring writes and restarts end, however long a busy
    // machine takes over them, then what they set off on screen.
    void settleWork()
    {
        const auto turns = [this] {
            for (int i = 0; i < 5; ++i) {
                QApplication::processEvents(QEventLoop::AllEvents, 10);
                advance(20);
            }
        };
        // A dialog's answer reaches the work waiting for it from the event loop.
        turns();
        waitForWork();
        turns();
    }
    // Turns the event loop, UI time standing still, until the tab's work has ended.
    void waitForWork()
    {
        QElapsedTimer t;
        t.start();
        while (working() && t.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(working()) << "the tab's work did not end within 60 s";
    }

    int listens() const
    {
        int n = 0;
        for (const LogEntry &e : Log::instance().entries())
            if (e.tag == u"server" && e.message.startsWith(QStringLiteral("listening on")))
                ++n;
        return n;
    }
    void startServer()
    {
        const std::optional<QString> failed = runSync(container->read(serverProvider).start());
        ASSERT_FALSE(failed) << failed->toStdString();
    }
    const AppSettings &settings() { return container->read(settingsProvider).state(); }
    AppSettings reloaded()
    {
        std::unique_ptr<ProviderContainer> fresh = makeContainer();
        return runSync(fresh->read(settingsProvider).load());
    }

    // The window's picture, in <build>/screenshots/settings.
    QImage shoot(const QString &name) { return shown->app->shoot(QStringLiteral("settings"), name); }

    // The desktop keyring unless a test gives another store before SetUp.
    std::shared_ptr<SecureStore> secrets = SecureStore::system();
    QTemporaryDir dir;
    std::unique_ptr<ReceiveServer> server;
    int port = 0;
    std::unique_ptr<ProviderContainer> container;
    std::unique_ptr<Shown> shown;
    StreamProvider<NetStatus> *net = nullptr;
    QList<bool> notificationsPassedOn;
    int fullDiskAccessAsks = 0, notificationAsks = 0, cacheClears = 0, resets = 0;
};

} // namespace mv::test
