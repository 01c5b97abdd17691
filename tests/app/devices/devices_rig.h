#pragma once

// The Devices tab or one browser in the program's window, over a source list the
// test publishes, remembered devices in a preference file of a temporary folder, and
// the host answered by the test.

#include "app/services/platform/mac_system.h"
#include "app/state/app_providers.h"
#include "app/state/browser_state.h"
#include "app/state/saved_devices.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/devices/devices_tab.h"
#include "mv_test/app_window.h"
#include "mv_test/host_rig.h"
#include "scripted_backend.h"
#include "ui_fixture.h"

#include <QAbstractButton>
#include <QTemporaryDir>

#include <memory>

namespace mv::test {

// The texts the widgets under `root` show.
inline QStringList shownTexts(QWidget *root) {
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (auto *l = qobject_cast<TextLabel *>(w))
            texts << l->text();
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            texts << b->text();
    }
    texts.removeAll(QString());
    return texts;
}

inline ExplorerSource makeSource(const QString &id, SourceKind kind, const QString &name,
                                 std::shared_ptr<ExplorerBackend> backend, const QString &detail = {}) {
    ExplorerSource s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.detail = detail;
    s.backend = std::move(backend);
    return s;
}

class DevicesTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        BrowserState::resetShared();
        container.overrideWith(explorerSourcesProvider, [this](ProviderContainer &) {
            auto p = std::make_unique<ComputedProvider<QList<ExplorerSource>>>([this] { return live; });
            p->rebuild();
            return p;
        });
        container.overrideWith(savedDevicesProvider, [this](ProviderContainer &c) {
            return makeSavedDevicesController({PreferenceStore(prefsPath()), nullptr}, c.read(explorerSourcesProvider),
                                              &c.read(selectedSourceProvider));
        });
        container.overrideWith(peersProvider, [](ProviderContainer &) {
            return std::make_unique<StreamProvider<QList<Peer>>>(
                [](StreamProvider<QList<Peer>> &) { return std::make_unique<QObject>(); });
        });
    }
    void TearDown() override {
        app.reset();
        BrowserState::resetShared();
        UiTest::TearDown();
    }
    QString prefsPath() const { return dir.filePath(QStringLiteral("murnavelle.conf")); }

    void publish(QList<ExplorerSource> sources) {
        live = std::move(sources);
        container.read(explorerSourcesProvider).rebuild();
        settle(50);
    }

    // The shell with the Devices tab, opened from the sidebar.
    DevicesTab *openTab(QSize size = {1100, 760}, Brightness brightness = Brightness::dark,
                        DevicesTab::Deps deps = {}) {
        if (!deps.system)
            deps.system = rig.system.get();
        if (!deps.refresh)
            deps.refresh = [this]() -> QCoro::Task<> {
                ++refreshes;
                co_return;
            };
        DevicesTab *tab = nullptr;
        AppWindow::Options o;
        o.size = size;
        o.brightness = brightness;
        o.tabs[static_cast<std::size_t>(ShellTab::devices)] = [&] {
            tab = new DevicesTab(container, deps);
            return tab;
        };
        app.reset();
        app = std::make_unique<AppWindow>(container, o);
        app->openTab(ShellTab::devices);
        settle();
        return tab;
    }

    // One browser as the narrow layout pushes it: a page titled with the source's name.
    DeviceBrowser *showBrowser(const ExplorerSource &source, Brightness brightness = Brightness::dark,
                               DeviceBrowser::Deps deps = {}) {
        AppWindow::Options o;
        o.size = {980, 700};
        o.brightness = brightness;
        app.reset();
        app = std::make_unique<AppWindow>(container, o);
        auto *browser = new DeviceBrowser(container, source, std::move(deps));
        app->push(browser, source.name);
        settle();
        return browser;
    }

    // What the host was asked, method and arguments.
    QStringList hostCalls;
    std::function<bool(const MethodCall &, const MethodResult &)> answer = [](const MethodCall &,
                                                                             const MethodResult &r) {
        r.success();
        return true;
    };
    HostRig rig{[this](const MethodCall &call, const MethodResult &r) {
        if (!call.method.contains(QLatin1Char('.')) || call.method.startsWith(QLatin1String("devices")) ||
            call.method.startsWith(QLatin1String("launcher")))
            return false;
        hostCalls << call.method + QLatin1Char(' ') + call.arguments.debugString();
        return answer(call, r);
    }};

    QTemporaryDir dir;
    ProviderContainer container;
    QList<ExplorerSource> live;
    int refreshes = 0;
    std::unique_ptr<AppWindow> app;
};

} // namespace mv::test
