// Ejecting a real card: an ext4 image mounted at /media/Card in a private mount
// namespace, seen by the host's volume bridge and ejected through it.

#include "../../host/volumes/fake_devices.h"
#include "../../host/volumes/volume_rig.h"
#include "ui_fixture.h"

#include "app/services/explorer/mounted_volume.h"
#include "app/services/explorer/volume_probe.h"
#include "app/services/platform/mac_system.h"
#include "app/state/common/app_providers.h"
#include "app/state/devices/saved_devices.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/devices_tab.h"
#include "app/ui/devices/source_list.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"
#include "mv_test/tool_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace mv;
using namespace mv::test;

namespace {

// Formats a disk image, mounts it at /media/Card and follows it through the Devices tab until it
// is ejected. The volume bridge's messenger feeds MacSystem, whose watched volumes become the
// provider that the source list is built from; the other device providers stay empty, so the card
// is what the test waits for. The mount must exist before the bridge and the tab are set up. The
// click on eject then travels back the same way, and the result is checked in the message, in the
// system's mounts and in the list.
const QString kCard = QStringLiteral("/media/Card");

// The program's exit status; -1 when it did not start, hung or crashed.
int run(const QString &program, const QStringList &args, QString *output = nullptr) {
    const ToolRun r = runTool(program, args, {}, {}, 60000);
    // When the tool could not be run, the reason takes the place of its output, so a caller's
    // message says something either way.
    if (output)
        *output = r.error.isEmpty() ? QString::fromLocal8Bit(r.out + r.err).trimmed() : r.error;
    return r.error.isEmpty() ? r.exitCode : -1;
}

// findmnt exits with 0 when something is mounted at the point; any other result, -1 included,
// counts as not mounted.
bool mounted(const QString &point) { return run(QStringLiteral("findmnt"), {QStringLiteral("-n"), point}) == 0; }

// Pushes one empty value at once and nothing after it, so whoever combines the providers sees "no
// devices" and not a stream still waiting for its first value.
template <typename T> std::unique_ptr<StreamProvider<T>> silent() {
    return std::make_unique<StreamProvider<T>>([](StreamProvider<T> &p) {
        p.push({});
        return std::make_unique<QObject>();
    });
}

class DevicesMountTest : public UiTest {};

TEST_F(DevicesMountTest, CardListedAndEjected) {
    // Comes before anything is touched, because the steps below mount at a fixed path of the
    // system. Only the exact value "1" lets the test go on.
    if (qgetenv("MV_PRIVATE_MOUNTS") != "1")
        GTEST_SKIP() << (qEnvironmentVariableIsSet("MV_PRIVATE_MOUNTS_SKIP")
                             ? qgetenv("MV_PRIVATE_MOUNTS_SKIP").toStdString()
                             : std::string("runs only under scripts/test-servers/private-mounts.sh"));
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("card.img"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 16 MiB, set by length alone with nothing written. The block around it closes the file
        // before mkfs.ext4 opens it.
        f.resize(16 * 1024 * 1024);
    }
    // -F is needed because the target is a plain file and not a block device, which mkfs would
    // otherwise question.
    ASSERT_EQ(run(QStringLiteral("mkfs.ext4"), {"-q", "-F", image}), 0);
    ASSERT_TRUE(QDir().mkpath(kCard));
    QString why;
    // A refused mount skips the test instead of failing it, since loop mounts depend on the rights
    // and the kernel of the machine.
    if (run(QStringLiteral("mount"), {"-o", "loop", image, kCard}, &why) != 0)
        GTEST_SKIP() << "no disk image can be mounted here: " << why.toStdString();

    VolumeRig rig(VolumeRig::parts(host::volumes::VolumeSystem{.devices = std::make_shared<FakeDevices>()}));
    MacSystem app(rig.engine.appMessenger());
    ProviderContainer container;
    container.overrideWith(volumesProvider, [&app](ProviderContainer &) {
        return std::make_unique<StreamProvider<QList<MountedVolume>>>(
            probedVolumes(watchVolumes(app), Clock::system()));
    });
    container.overrideWith(camerasProvider, [](ProviderContainer &) { return silent<QList<CameraDevice>>(); });
    container.overrideWith(peersProvider, [](ProviderContainer &) { return silent<QList<Peer>>(); });
    container.overrideWith(appleDevicesProvider, [](ProviderContainer &) { return silent<QList<AppleDevice>>(); });
    // The remembered devices are kept in a file of the temporary folder, so the user's own
    // preferences are neither read nor changed.
    container.overrideWith(savedDevicesProvider, [&dir](ProviderContainer &c) {
        return makeSavedDevicesController({PreferenceStore(dir.filePath(QStringLiteral("m.conf"))), nullptr},
                                          c.read(explorerSourcesProvider), &c.read(selectedSourceProvider));
    });

    DevicesTab::Deps deps;
    deps.system = &app;
    deps.refresh = []() -> QCoro::Task<> { co_return; };
    DevicesTab tab(container, deps);
    tab.resize(1000, 700);
    tab.show();
    const QString id = QStringLiteral("vol:") + kCard;
    waitFor([&] { return tab.sourceList()->row(id) != nullptr; }, 30000);
    SourceRow *row = tab.sourceList()->row(id);
    ASSERT_TRUE(row) << "the card was not listed";
    // Under "Drives and cards": the only group, or titled so beside others.
    const QStringList titles = tab.sourceList()->groupTitles();
    EXPECT_TRUE(titles.isEmpty() || titles.contains(QStringLiteral("Drives and cards")));
    ASSERT_TRUE(row->ejectButton());

    row->ejectButton()->click();
    SnackBarHost *snack = SnackBarHost::of(&tab);
    waitFor([&] { return snack->showing(); }, 60000);
    EXPECT_EQ(snack->message(), QStringLiteral("Card ejected"));
    // Asks the system itself, so the message alone is not taken as proof that the card was
    // unmounted.
    EXPECT_FALSE(mounted(kCard));
    // The row goes when the volume watcher reports the change, which may be later than the
    // message, so it has a wait of its own.
    waitFor([&] { return tab.sourceList()->row(id) == nullptr; }, 30000);
    EXPECT_FALSE(tab.sourceList()->row(id)) << "the ejected card is still listed";
    // The checks above don't stop the test when they fail, so a card that is still mounted is
    // taken down here, before its image is deleted with `dir`.
    if (mounted(kCard))
        run(QStringLiteral("umount"), {kCard});
}

} // namespace
