/*
 * Drives the Devices tab or a single device browser in a window whose surroundings the test
 * controls. SetUp replaces three providers, so that sources come from `live`, remembered devices
 * from the test's preference file and peers from a stream that is given none. A test calls
 * publish() to change `live` and rebuild the source provider, then openTab() or showBrowser() to
 * build a fresh window over the same container. Host calls pass through the rig's filter into
 * `hostCalls` and get their reply from `answer`.
 */
#include "devices_rig.h"

#include <QAbstractButton>

namespace mv::test {

QStringList shownTexts(QWidget *root) {
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        if (auto *l = qobject_cast<TextLabel *>(w))
            texts << l->text();
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            texts << b->text();
    }
    // A null string equals an empty one in Qt, so this drops widgets with no text of either sort;
    // the order of the rest stays.
    texts.removeAll(QString());
    return texts;
}

ExplorerSource makeSource(const QString &id, SourceKind kind, const QString &name,
                          std::shared_ptr<ExplorerBackend> backend, const QString &detail) {
    ExplorerSource s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    s.detail = detail;
    s.backend = std::move(backend);
    return s;
}

DevicesTest::DevicesTest()
    : answer([](const MethodCall &, const MethodResult &r) {
          r.success();
          return true;
      }),
      rig([this](const MethodCall &call, const MethodResult &r) {
          // Returning false leaves the call to the rig. `camera.eject` has a dot and neither
          // prefix, so it is recorded and answered here; `answer` is looked up at each call, which
          // lets a test swap it midway.
          if (!call.method.contains(QLatin1Char('.')) || call.method.startsWith(QLatin1String("devices")) ||
              call.method.startsWith(QLatin1String("launcher")))
              return false;
          hostCalls << call.method + QLatin1Char(' ') + call.arguments.debugString();
          return answer(call, r);
      }) {}

DevicesTest::~DevicesTest() = default;

void DevicesTest::SetUp() {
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

void DevicesTest::TearDown() {
    app.reset();
    BrowserState::resetShared();
    UiTest::TearDown();
}

void DevicesTest::publish(QList<ExplorerSource> sources) {
    live = std::move(sources);
    container.read(explorerSourcesProvider).rebuild();
    settle(50);
}

DevicesTab *DevicesTest::openTab(QSize size, Brightness brightness, DevicesTab::Deps deps) {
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
    // The factory holds `tab` and `deps` by reference, so it has to run before this method
    // returns.
    o.tabs[static_cast<std::size_t>(ShellTab::devices)] = [&] {
        tab = new DevicesTab(container, deps);
        return tab;
    };
    // Destroying the old window first keeps two from existing at once, as plain assignment would
    // build the new one before dropping the old. Tab and browser pointers from an earlier call
    // dangle afterwards.
    app.reset();
    app = std::make_unique<AppWindow>(container, o);
    app->openTab(ShellTab::devices);
    settle();
    return tab;
}

DeviceBrowser *DevicesTest::showBrowser(const ExplorerSource &source, Brightness brightness,
                                        DeviceBrowser::Deps deps) {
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

} // namespace mv::test
