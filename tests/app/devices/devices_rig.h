#pragma once

// The Devices tab or one browser in the program's window, over a source list the
// test publishes, remembered devices in a preference file of a temporary folder, and
// the host answered by the test.

#include "../state/devices/scripted_backend.h"
#include "app/services/platform/mac_system.h"
#include "app/state/common/app_providers.h"
#include "app/state/devices/browser_state.h"
#include "app/state/devices/saved_devices.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/devices/devices_tab.h"
#include "mv_test/app_window.h"
#include "mv_test/host_rig.h"
#include "ui_fixture.h"

#include <QAbstractButton>
#include <QTemporaryDir>

#include <memory>

namespace mv::test {

// The texts the widgets under `root` show.
QStringList shownTexts(QWidget *root);

ExplorerSource makeSource(const QString &id, SourceKind kind, const QString &name,
                          std::shared_ptr<ExplorerBackend> backend, const QString &detail = {});

class DevicesTest : public UiTest {
protected:
    DevicesTest();
    ~DevicesTest() override;
    void SetUp() override;
    void TearDown() override;
    QString prefsPath() const { return dir.filePath(QStringLiteral("murnavelle.conf")); }

    void publish(QList<ExplorerSource> sources);

    // The shell with the Devices tab, opened from the sidebar.
    DevicesTab *openTab(QSize size = {1100, 760}, Brightness brightness = Brightness::dark,
                        DevicesTab::Deps deps = {});

    // One browser as the narrow layout pushes it: a page titled with the source's name.
    DeviceBrowser *showBrowser(const ExplorerSource &source, Brightness brightness = Brightness::dark,
                               DeviceBrowser::Deps deps = {});

    // What the host was asked, method and arguments.
    QStringList hostCalls;
    // The host's answer to a call the rig does not keep; answers success by default.
    std::function<bool(const MethodCall &, const MethodResult &)> answer;
    HostRig rig;

    QTemporaryDir dir;
    ProviderContainer container;
    QList<ExplorerSource> live;
    int refreshes = 0;
    std::unique_ptr<AppWindow> app;
};

} // namespace mv::test
