/*
 * Builds the surroundings in which the ingest dialog and panel run, and drives both as a user
 * would. SetUp swaps the container's store, target list and controller for ones the test controls,
 * and answers host calls from fields the test fills. The controller and the dialog's check both
 * take their transports from transports(), so a check and the run after it meet the same held
 * remote. Latches shared by address decide how far a run gets, and TearDown opens them once the
 * window is gone. A tab has to be open before openSheet, which looks it up in the shell.
 */
#include "ingest_screens_rig.h"

namespace mv::test {

QCoro::Task<Result<QString>> HeldRemote::test() {
    // The latch is looked at when the task runs, so one opened beforehand holds nothing, and a
    // null one leaves connection tests free.
    if (m_checks && !m_checks->isOpen()) {
        Latch::Awaiter held = m_checks->wait();
        co_await held;
    }
    QCoro::Task<Result<QString>> t = ScriptedRemote::test();
    co_return co_await std::move(t);
}

QCoro::Task<Result<QString>> HeldRemote::upload(UploadRequest request, ProgressCallback onProgress) {
    // The request and callback are taken by value, so they live in the coroutine frame through the
    // wait and are moved on only after it.
    if (m_gate && !m_gate->isOpen()) {
        Latch::Awaiter held = m_gate->wait();
        co_await held;
    }
    QCoro::Task<Result<QString>> u = ScriptedRemote::upload(std::move(request), std::move(onProgress));
    co_return co_await std::move(u);
}

IngestScreensTest::IngestScreensTest()
    : cardBackend(std::make_shared<HeldBackend>(dir.filePath(QStringLiteral("card")))) {}

IngestScreensTest::~IngestScreensTest() = default;

void IngestScreensTest::SetUp() {
    DevicesTest::SetUp();
    setAppMessenger(rig.engine.appMessenger());
    // Members are destroyed in reverse order of declaration: the store goes first, then the
    // database, and last the clock whose address the database was given.
    auto held = std::make_shared<Store>();
    held->db = std::make_unique<AppDatabase>(dir.filePath("murnavelle.db"), &held->clock);
    held->store = std::make_shared<ingest::SqliteIngestStore>(*held->db, held->clock);
    // The store keeps its database alive until the container lets it go.
    storePtr = std::shared_ptr<ingest::IngestStore>(held, held->store.get());
    container.overrideWith(ingestStoreProvider, [this](ProviderContainer &) {
        return std::make_unique<StateProvider<std::shared_ptr<ingest::IngestStore>>>(storePtr);
    });
    container.overrideWith(targetsProvider, [this](ProviderContainer &) { return listTargets(&targets); });
    container.overrideWith(ingestProvider, [this](ProviderContainer &c) {
        IngestController::Deps deps;
        deps.spoolRoot = [this] { return spoolRoot(); };
        // Two zero delays let retries follow at once, so a failing step costs the test no waiting.
        deps.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        deps.transports = transports();
        deps.notify = [](QString, QString) -> QCoro::Task<> { co_return; };
        return std::make_unique<IngestController>(c, std::move(deps));
    });
    answer = [this](const MethodCall &call, const MethodResult &r) {
        if (call.method == QLatin1String("file.pickFolder")) {
            // Each call takes one path from the front of picks; an empty list answers with no
            // value.
            if (picks.isEmpty())
                r.success();
            else
                r.success(Value(picks.takeFirst()));
            return true;
        }
        if (call.method == QLatin1String("file.freeSpace")) {
            const QString path = call.arguments["path"].string() ? *call.arguments["path"].string() : QString();
            // Without a function the host answers no value; a function that returns nullopt is
            // answered as -1.
            if (freeSpace)
                r.success(Value(freeSpace(path).value_or(-1)));
            else
                r.success();
            return true;
        }
        // Other methods, "volume.eject" among them, succeed with no value.
        r.success();
        return true;
    };
    QDir().mkpath(cardPath());
}

void IngestScreensTest::TearDown() {
    app.reset();
    // Whatever still waits on a latch is released here, before the base class takes down what it
    // may use.
    gate.open();
    uploads.open();
    checks.open();
    setAppMessenger(nullptr);
    DevicesTest::TearDown();
}

ingest::TransportFactory IngestScreensTest::transports() {
    return [this](const ingest::DestinationPlan &plan) -> std::unique_ptr<Transport> {
        if (plan.folder() || realServers)
            return ingest::IngestEngine::defaultTransport(plan);
        // The latches and script go in by address, so the fixture must outlive the transport.
        // holdChecks is read when the transport is made: set it before the check starts.
        return std::make_unique<HeldRemote>(*plan.target(), remoteRoot(), &script, &uploads,
                                            holdChecks ? &checks : nullptr);
    };
}

void IngestScreensTest::makeCard(int jpegs) {
    // Size and seed both follow i: i = 0 gives IMG_0000.JPG with 2000 bytes and seed 1, i = 39
    // gives IMG_0039.JPG with 3443 bytes and seed 40.
    for (int i = 0; i < jpegs; ++i)
        writeRandomFile(cardPath() + QStringLiteral("/DCIM/100TEST/IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')),
                        2000 + i * 37, quint32(i + 1));
    writeRandomFile(cardPath() + QStringLiteral("/DCIM/100TEST/CLIP_0001.MOV"), 9000, 99);
    // The colon makes this the one name that changes on its way to a destination. With the default
    // 40 JPEGs and the MOV it brings the card to 42 files.
    writeRandomFile(cardPath() + QStringLiteral("/DCIM/100TEST/a:b.jpg"), 1234, 77);
}

ExplorerSource IngestScreensTest::cardSource() {
    ExplorerSource s;
    // The id comes from the card's path alone, so separate calls describe the same source.
    s.id = QStringLiteral("vol:") + cardPath();
    s.kind = SourceKind::volume;
    s.name = QStringLiteral("Card");
    s.detail = QStringLiteral("Card");
    s.ejectable = true;
    s.ref = std::make_shared<const SourceRef>(CardRef(QStringLiteral("sig-card")));
    s.backend = cardBackend;
    return s;
}

QList<ExplorerEntry> IngestScreensTest::dcim() {
    const QList<ExplorerEntry> root = runSync(cardBackend->list(QString(), nullptr));
    for (const ExplorerEntry &e : root)
        if (e.name == QLatin1String("DCIM"))
            return {e};
    ADD_FAILURE() << "no DCIM on the card";
    return {};
}

DevicesTab::Deps IngestScreensTest::tabDeps() {
    DevicesTab::Deps deps;
    deps.hooks.ingestPanel = [this](std::function<void(const QString &)> onEject) -> QWidget * {
        return new IngestPanel(container, std::move(onEject));
    };
    return deps;
}

IngestSheetDeps IngestScreensTest::sheetDeps() {
    IngestSheetDeps deps;
    deps.preferences = PreferenceStore(prefsPath());
    deps.system = rig.system.get();
    deps.preflight = [this] {
        ingest::PreflightOptions o;
        o.transports = transports();
        o.spoolRoot = spoolRoot();
        return o;
    };
    // A fixed day keeps the default root at "2026-05-01 Card".
    deps.today = [] { return QDate(2026, 5, 1); };
    return deps;
}

IngestSheet *IngestScreensTest::openSheet(QList<ExplorerEntry> entries, std::optional<ExplorerSource> source) {
    DevicesTab *tab = app->shell().findChild<DevicesTab *>();
    // Each dialog gets its own flag, so one that closes late can't mark a newer one as closed.
    closed = std::make_shared<bool>(false);
    // The lambda captures nothing: a coroutine's parameters are kept in its frame, while captures
    // would go with the lambda object.
    launch([](QWidget *over, ProviderContainer *c, QList<ExplorerEntry> e, ExplorerSource s, IngestSheetDeps d,
              std::shared_ptr<bool> done) -> QCoro::Task<> {
        QCoro::Task<> showing = showIngestSheet(over, *c, std::move(e), std::move(s), std::move(d));
        co_await std::move(showing);
        *done = true;
    }(tab, &container, std::move(entries), source.value_or(cardSource()), sheetDeps(), closed));
    settle(50);
    IngestSheet *sheet = app->window().findChild<IngestSheet *>();
    if (sheet)
        waitFor([sheet] { return sheet->restored(); });
    settle(50);
    return sheet;
}

IngestPanel *IngestScreensTest::panel() const { return app->window().findChild<IngestPanel *>(); }

IngestController &IngestScreensTest::controller() { return container.read(ingestProvider); }

void IngestScreensTest::press(QWidget *w) {
    // A failed assertion leaves only press, so the calling test carries on after it.
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled()) << describe(w).toStdString();
    // Scrolled into sight first, as a user would, so the click lands on it.
    for (QWidget *up = w->parentWidget(); up; up = up->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
            scroll->ensureWidgetVisible(w);
            break;
        }
    // Lets the scrolling take effect before the click.
    QApplication::processEvents();
    AppWindow::click(w);
    settle(50);
}

void IngestScreensTest::showButtons(IngestSheet *sheet) {
    for (QWidget *up = sheet->parentWidget(); up; up = up->parentWidget())
        if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
            scroll->ensureWidgetVisible(sheet->mainButton());
            break;
        }
    settle(100);
}

void IngestScreensTest::typeRoot(IngestSheet *sheet, const QString &text) {
    QLineEdit *edit = sheet->rootField()->edit();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
    settle(50);
}

void IngestScreensTest::runCheck(IngestSheet *sheet) {
    press(sheet->mainButton());
    // A check that already ended while press settled leaves nothing to wait for.
    waitFor([sheet] { return !sheet->state().checking; }, 60000);
    settle(50);
}

void IngestScreensTest::addTarget(const TransferTarget &t) {
    // HeldRemote keeps its files under remoteRoot() in a folder of the target's name, so that name
    // must be usable as a folder name.
    QDir().mkpath(remoteRoot() + QLatin1Char('/') + t.name());
    runSync(container.read(targetsProvider).upsert(t));
    settle(50);
}

} // namespace mv::test
