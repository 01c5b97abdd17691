// The ingest dialog end to end with a real SFTP destination: the sshd fixture behind
// a relay that is held until the card is read, two folders on this computer, and a
// root that needs cleaning; every copy equal to the card.

#include "../services/transport/sftp/sshd_fixture.h"
#include "ingest_screens_rig.h"

#include "mv_test/b3sum.h"
#include "mv_test/tcp_relay.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QUuid>

using namespace mv;
using namespace mv::test;

namespace {

class IngestSheetSftpTest : public IngestScreensTest {};

TEST_F(IngestSheetSftpTest, CardToTwoFoldersAndAServer) {
    if (const QString why = Sshd::skipReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Read each time a transport is made, so it has to be set before the first check.
    realServers = true;
    makeCard();
    live = {cardSource()};
    openTab({1100, 760}, Brightness::light, tabDeps());

    TcpRelay relay(static_cast<std::uint16_t>(Sshd::port()));
    // A folder name of its own keeps this run away from files left by another.
    const QString unique = QStringLiteral("ingest-sheet-") + QUuid::createUuid().toString(QUuid::Id128);
    Sshd::makeRemoteFolder(unique);
    // The target is given the relay's port instead of the server's, so its traffic can be frozen
    // later.
    TransferTarget server = Sshd::target(Sshd::serverRoot() + "/" + unique, Sshd::password(), {}, relay.port())
                                .copyWith({.name = QStringLiteral("Server")});
    addTarget(server);
    const QString first = dir.filePath("dest/First"), second = dir.filePath("dest/Second");
    QDir().mkpath(first);
    QDir().mkpath(second);

    IngestSheet *sheet = openSheet(dcim());
    // Picks are taken from the front: the second folder is added first.
    picks = {second, first};
    press(sheet->addFolderButton());
    waitFor([sheet] { return sheet->state().folders.size() == 1; });
    press(sheet->addFolderButton());
    waitFor([sheet] { return sheet->state().folders.size() == 2; });
    press(sheet->rowCheck(server.id()));
    // The colon can't stay in the root; the copies are looked for under "05_01 Card" below.
    typeRoot(sheet, "05:01 Card");
    runCheck(sheet);
    // 40 JPEGs, the MOV and "a:b.jpg" make 42. The long waits below make sense only after a clean
    // check, so a failure ends the test here.
    ASSERT_EQ(sheet->mainButton()->text(), "Start \u00B7 42 files") << sheet->rowSubtitle(server.id())->text().toStdString();

    // The check needed the server, so the relay freezes only now. Both folders can then finish
    // while the server's copy stays open, which holds the panel at "Everything is off Card".
    relay.setFrozen(true);
    press(sheet->mainButton());
    waitFor([this] { return *closed; });
    waitFor([this] { return panel()->headline().startsWith("Everything is off Card"); }, 60000);
    EXPECT_EQ(panel()->headline(), "Everything is off Card \u00B7 finishing the other copies");
    ASSERT_NE(panel()->button(IngestPanelButton::Kind::eject), nullptr);
    // From here the server's lane can catch up, and the headline moves on to all 42 files.
    relay.setFrozen(false);
    waitFor([this] { return panel()->headline().startsWith("All 42"); }, 120000);
    EXPECT_EQ(panel()->headline(), "All 42 files verified everywhere \u00B7 safe to format Card");
    for (IngestLaneRow *lane : panel()->laneRows())
        EXPECT_TRUE(lane->tooltipText().isEmpty()) << lane->view().name.toStdString() << ": "
                                                   << lane->tooltipText().toStdString();

    QStringList originals;
    QDirIterator it(cardPath() + "/DCIM", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        originals << it.next();
    originals.sort();
    ASSERT_EQ(originals.size(), 42);
    const QStringList homes = {first + "/05_01 Card", second + "/05_01 Card",
                               Sshd::root() + "/" + unique + "/05_01 Card"};
    for (const QString &home : homes) {
        SCOPED_TRACE(home.toStdString());
        QStringList copies;
        for (const QString &original : originals) {
            QString rel = QDir(cardPath()).relativeFilePath(original);
            rel.replace("a:b.jpg", "a_b.jpg");
            // Copies are listed in the order of the originals, so the sums compare file by file.
            copies << home + "/" + rel;
        }
        EXPECT_EQ(b3sums(copies), b3sums(originals));
    }
    // The root must not also exist under its uncleaned name.
    EXPECT_FALSE(QFileInfo::exists(Sshd::root() + "/" + unique + "/05:01 Card"));
    QDir(Sshd::root() + "/" + unique).removeRecursively();
}

} // namespace
