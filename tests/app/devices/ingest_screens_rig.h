#pragma once

// The Devices tab with the real ingest controller on a real store in a temporary
// database, a card folder read by the real volume backend (held while a test says),
// folder destinations on disk, a remote destination kept in a folder whose uploads
// and checks can be held, and the host answered by the test ("file.pickFolder",
// "file.freeSpace", "volume.eject").

#include "../state/ingest/ingest_rig.h"
#include "devices_rig.h"

#include "app/services/explorer/source_ref.h"
#include "app/ui/ingest/ingest_panel.h"
#include "app/ui/ingest/ingest_sheet.h"
#include "app/core/channels.h"
#include "engine/messenger.h"
#include "mv_test/async.h"
#include "mv_test/latch.h"
#include "mv_test/screen_checks.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

namespace mv::test {

// A remote destination whose uploads wait for `gate` while it is shut, and whose
// connection tests wait for `checks` while one is given and shut.
class HeldRemote : public ScriptedRemote {
public:
    HeldRemote(TransferTarget target, QString root, RemoteScript *script, Latch *gate, Latch *checks)
        : ScriptedRemote(std::move(target), std::move(root), script), m_gate(gate), m_checks(checks) {}
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;

private:
    Latch *m_gate;
    Latch *m_checks;
};

class IngestScreensTest : public DevicesTest {
protected:
    struct Store {
        FakeClock clock;
        std::unique_ptr<AppDatabase> db;
        std::shared_ptr<ingest::SqliteIngestStore> store;
    };

    IngestScreensTest();
    ~IngestScreensTest() override;
    void SetUp() override;
    void TearDown() override;

    QString cardPath() const { return dir.filePath(QStringLiteral("card")); }
    QString spoolRoot() const { return dir.filePath(QStringLiteral("cache/spool")); }
    QString remoteRoot() const { return dir.filePath(QStringLiteral("remote")); }

    ingest::TransportFactory transports();

    // DCIM/100TEST with `jpegs` generated JPEGs, a MOV and "a:b.jpg".
    void makeCard(int jpegs = 40);

    ExplorerSource cardSource();
    QList<ExplorerEntry> dcim();

    DevicesTab::Deps tabDeps();
    IngestSheetDeps sheetDeps();

    // Opens the dialog over the tab as "Ingest…" does; answers its content.
    IngestSheet *openSheet(QList<ExplorerEntry> entries, std::optional<ExplorerSource> source = std::nullopt);
    IngestPanel *panel() const;
    IngestController &controller();

    void press(QWidget *w);
    // Scrolls the form to its buttons, as a picture of them wants.
    void showButtons(IngestSheet *sheet);
    void typeRoot(IngestSheet *sheet, const QString &text);
    // Presses the main button and waits for the check to end.
    void runCheck(IngestSheet *sheet);
    void addTarget(const TransferTarget &t);

    std::shared_ptr<HeldBackend> cardBackend;
    std::shared_ptr<ingest::IngestStore> storePtr;
    QList<TransferTarget> targets;
    QStringList picks;
    std::function<std::optional<qint64>(const QString &)> freeSpace;
    RemoteScript script;
    Latch gate;    // the card's reads, while set on the backend
    Latch uploads; // the remote's uploads
    Latch checks;  // the remote's connection tests, while holdChecks
    bool holdChecks = false;
    bool realServers = false; // saved destinations through their own transports
    std::shared_ptr<bool> closed;
};

} // namespace mv::test
