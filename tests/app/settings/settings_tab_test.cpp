// The Settings tab on the real stores and a real receive server. Runs under
// scripts/test-servers/keyring-session.sh; the tests run in its first phase (a
// keyring on a private bus), the others skip.

#include "settings_rig.h"

#include "app/core/platform_texts.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/ui/settings/auto_transfer_screen.h"
#include "app/ui/settings/diagnostics_screen.h"
#include "photolib/folder_photo_library.h"
#include "app/state/settings/rules_controller.h"
#include "app/ui/settings/settings_pickers.h"
#include "mv_test/keyring.h"
#include "mv_test/screen_checks.h"
#include "mv_test/tool_output.h"
#include "app/ui/widgets/focus_order.h"

#include <QDirIterator>
#include <QFontInfo>
#include <QPushButton>
#include <algorithm>
#include <QFile>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSlider>

using namespace mv;
using namespace mv::test;

namespace {

// Builds a rule with a fixed target, so the tests vary just the id and the enabled flag, the two
// things the counts and the removals go by.
AutoTransferRule rule(const QString &id, bool enabled)
{
    return AutoTransferRule(id).copyWith({.targetId = QStringLiteral("t1"), .enabled = enabled});
}

// Fixture for the tests that need the keyring of the first phase. The gate sits in SetUp, so a
// test added to this class is skipped in other phases without a check of its own.
class SettingsTab1 : public SettingsTabTest {
protected:
    void SetUp() override
    {
        // The phase is checked before the base SetUp, because GTEST_SKIP returns from here: the
        // rig is then not built and the test body does not run. TearDown still runs after a skip,
        // so it has to cope with a rig that was not set up.
        if (keyringPhase() != 1)
            GTEST_SKIP() << "runs in keyring phase 1";
        SettingsTabTest::SetUp();
    }
};

// Pushes changes into the providers under a tab that is already on screen and reads the row texts
// back. No second show() is needed, which is the point: the rows have to listen, not just read
// once while being built.
TEST_F(SettingsTab1, RowsFollowTheirProviders)
{
    show();
    SettingsTab *tab = shown->tab;
    EXPECT_EQ(tab->bar()->title(), QStringLiteral("Settings"));

    // Connection: stand-ins until the first status, then its label and address.
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("Checking\u2026")));
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("\u2014")));
    ASSERT_TRUE(net);
    // The network name carries a tag on purpose. It has to come out letter for letter as "Home
    // <b>"; a label that took it for rich text would not hold the same words.
    net->push(NetStatus{NetKind::wifi, QStringLiteral("Home <b>"), QStringLiteral("192.168.1.20")});
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("Wi-Fi \u00b7 Home <b>")));
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("192.168.1.20")));
    net->push(NetStatus{NetKind::none, std::nullopt, std::nullopt});
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("Offline")));
    EXPECT_TRUE(rowTexts("connection").contains(QStringLiteral("\u2014")));

    // Full Disk Access: always granted here, with no tap and no chevron.
    auto *access = qobject_cast<SettingTile *>(tab->row("fullDiskAccess"));
    ASSERT_TRUE(access);
    EXPECT_TRUE(textsUnder(access).contains(QStringLiteral("ON")));
    EXPECT_TRUE(textsUnder(access).contains(platform_texts::kFullDiskAccessOn.toString()));
    EXPECT_FALSE(access->tappable());
    EXPECT_FALSE(access->showsChevron());
    // One show() stands for one question about the access. Reading the row's texts above must not
    // have asked again.
    EXPECT_EQ(fullDiskAccessAsks, 1);

    // Rule counts.
    struct Case {
        QList<AutoTransferRule> rules;
        QString header, tile;
    };
    // The cases share one container, so each starts from the rules the case before it left. Two
    // disabled rules give "0 active" and "0 of 2 rules active"; a single enabled one gives "1 of 1
    // rule active", with "rule" in the singular. The empty list has words of its own instead of a
    // zero count.
    const QList<Case> cases = {
        {{}, QStringLiteral("Off"), QStringLiteral("No rules yet")},
        {{rule("a", false), rule("b", false)}, QStringLiteral("0 active"), QStringLiteral("0 of 2 rules active")},
        {{rule("c", true)}, QStringLiteral("1 active"), QStringLiteral("1 of 1 rule active")},
    };
    RulesController &rules = container->read(rulesProvider);
    for (const Case &c : cases) {
        // A copy: each removal publishes a new list and lets the old one go.
        const QList<AutoTransferRule> existing = rules.state();
        for (const AutoTransferRule &r : existing)
            runSync(rules.remove(r.id()));
        // Each upsert is finished before the next one starts, so by the time the rows are read the
        // list holds the whole case and not a part of it.
        for (const AutoTransferRule &r : c.rules)
            runSync(rules.upsert(r));
        EXPECT_TRUE(rowTexts("autotransfer").contains(c.header)) << c.header.toStdString();
        EXPECT_TRUE(rowTexts("automaticTransfers").contains(c.tile)) << c.tile.toStdString();
        // What the rows count is what the preference file holds.
        std::unique_ptr<ProviderContainer> fresh = makeContainer();
        // A fresh container has to load the rules itself, so this list comes from storage and not
        // from the controller the rows are watching.
        const QList<AutoTransferRule> stored = runSync(fresh->read(rulesProvider).load());
        EXPECT_EQ(stored.size(), c.rules.size()) << c.tile.toStdString();
        // The size alone would also match if the enabled flags were lost on the way to the file,
        // so the enabled rules are counted on both sides too.
        EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const AutoTransferRule &r) { return r.enabled(); }),
                  std::count_if(c.rules.begin(), c.rules.end(), [](const AutoTransferRule &r) { return r.enabled(); }));
    }

    // Texts of this system.
    EXPECT_TRUE(textsUnder(tab->row("iphoneWifi")).contains(platform_texts::kIPhoneWifiNote.toString()));
    // The texts are joined into one string and only the beginning is compared, so the rest of the
    // note can change without touching this test.
    EXPECT_TRUE(textsUnder(tab->row("backgroundNote")).join(' ').startsWith(
        QStringLiteral("The system decides when a background app may run")));
    EXPECT_TRUE(textsUnder(tab->row("footer")).contains(QStringLiteral("v1.0")));
}

// Answers the prompts of the text rows one after another on the same tab. Values carry over from
// block to block, so the final round of cancelled prompts compares with what the blocks before it
// stored, not with the defaults.
TEST_F(SettingsTab1, PromptAnswersAreCheckedByTheirRows)
{
    show();
    const AppSettings before = settings();
    // Port: only whole numbers from 1024 to 65535.
    for (const QString &refused : {QStringLiteral("1023"), QStringLiteral("65536"), QStringLiteral("abc"),
                                   QString(), QStringLiteral("+2000"), QStringLiteral(" 2000")}) {
        // 1023 and 65536 lie one step outside the range on either side. "+2000" and " 2000" are
        // there because QString's own number conversion takes a sign and leading blanks, so a row
        // that relied on it alone would let both through as 2000.
        answerPrompt("serverPort", refused);
        EXPECT_EQ(settings().serverPort(), before.serverPort()) << refused.toStdString();
    }
    for (const int accepted : {1024, 65535}) {
        answerPrompt("serverPort", QString::number(accepted));
        EXPECT_EQ(settings().serverPort(), accepted);
        EXPECT_TRUE(rowTexts("serverPort").contains(QString::number(accepted)));
    }
    // The loop ends on 65535, so that is the value the file must hold; 1024 has been overwritten
    // by then.
    EXPECT_EQ(reloaded().serverPort(), 65535);

    // Names: blanks refused, blanks around trimmed. The device name's hint is this computer's.
    answerPrompt("deviceName", QStringLiteral("   "));
    EXPECT_EQ(settings().deviceName(), QStringLiteral("Desk"));
    answerPrompt("deviceName", QStringLiteral("  Studio  "));
    EXPECT_EQ(settings().deviceName(), QStringLiteral("Studio"));
    answerPrompt("serverUsername", QStringLiteral("   "));
    EXPECT_EQ(settings().serverUsername(), before.serverUsername());
    answerPrompt("serverUsername", QStringLiteral("  anna  "));
    EXPECT_EQ(settings().serverUsername(), QStringLiteral("anna"));
    EXPECT_EQ(reloaded().deviceName(), QStringLiteral("Studio"));
    EXPECT_EQ(reloaded().serverUsername(), QStringLiteral("anna"));

    // The password is stored exactly as typed, blanks and all.
    ReceivePasswordController &password = container->read(serverPasswordProvider);
    // The blanks at both ends are what matters: the name rows above would turn this into "a b",
    // which is a different password.
    answerPrompt("serverPassword", QStringLiteral(" a b "));
    EXPECT_EQ(password.state(), QStringLiteral(" a b "));
    // An empty answer is valid here and clears the password, while the name rows refuse a blank
    // one.
    answerPrompt("serverPassword", QString());
    EXPECT_EQ(password.state(), QString());

    // Cancel and Escape change nothing.
    const AppSettings kept = settings();
    // An empty optional stands for Cancel and the escape character for the Escape key. Two ways
    // out of four prompts make eight rounds, and all of them compare with the same snapshot.
    for (const std::optional<QString> &quit : {std::optional<QString>(), std::optional<QString>(QStringLiteral("\x1b"))})
        for (const QString &name : {QStringLiteral("deviceName"), QStringLiteral("serverPort"),
                                    QStringLiteral("serverUsername"), QStringLiteral("serverPassword")}) {
            answerPrompt(name, quit);
            EXPECT_EQ(settings(), kept) << name.toStdString();
        }
    // The password is not part of AppSettings, so the comparison in the loop cannot notice a
    // change to it. It was cleared above and must still be empty.
    EXPECT_EQ(password.state(), QString());
}

} // namespace

namespace {

// Changes made through the tab, each with whether it restarts a running server.
TEST_F(SettingsTab1, OnlyReceiveChangesRestartARunningServer)
{
    show();
    // The server has to be running before the first step, since the steps measure restarts. The
    // count of exactly one listen is the baseline the rest builds on.
    startServer();
    ASSERT_EQ(listens(), 1);
    // The port is picked up front so that the port step has a free one to move to; if the
    // restarted server could not listen there, the step would not count as a restart.
    const int otherPort = freeLoopbackPort();
    struct Step {
        const char *what;
        // The actions are closures, so the row or control is looked up when the step runs and not
        // while the table is being built.
        std::function<void()> act;
        bool restarts;
    };
    // The order is part of the test: each step works on the settings the previous steps left, and
    // the values checked after the loop are the sum of all of them. A new step that clicks a row
    // used earlier would undo that earlier change.
    const QList<Step> steps = {
        {"device name", [&] { answerPrompt("deviceName", QStringLiteral("Other")); }, true},
        {"port", [&] { answerPrompt("serverPort", QString::number(otherPort)); }, true},
        {"password", [&] { answerPrompt("serverPassword", QStringLiteral("pw")); }, true},
        {"user name", [&] { answerPrompt("serverUsername", QStringLiteral("bob")); }, true},
        {"visible", [&] { click(row("discoverable")); }, true},
        {"share library", [&] { click(row("shareLibrary")); }, true},
        {"cellular", [&] { click(row("allowCellular")); }, false},
        {"iPhone Wi-Fi", [&] { click(row("iphoneWifi")); }, false},
        {"skip", [&] { click(row("skipAlreadyTransferred")); }, false},
        {"parallel uploads", [&] { shown->tab->concurrencySlider()->setValue(5); }, false},
        {"confirm deletions", [&] { click(row("confirmDeletions")); }, false},
        {"look", [&] { click(shown->tab->lookPicker()->swatches().value(1)); }, false},
        {"theme", [&] {
             // The segments are areas of one widget and not widgets of their own, so the click is
             // aimed at the middle of the rectangle for dark.
             ThemeSegments *t = shown->tab->themeSegments();
             QTest::mouseClick(t, Qt::LeftButton, {}, t->segmentRect(AppThemeMode::dark).center().toPoint());
         }, false},
        {"notifications", [&] { click(row("notifications")); }, false},
    };
    for (const Step &step : steps) {
        const int before = listens();
        const AppSettings was = settings();
        step.act();
        // Only the steps that must restart wait for a new listen. For the others there is nothing
        // to wait for; settleWork() gives an unwanted restart the time to happen before the count
        // is read. It serves the first group as well: a second restart from one change would make
        // the difference 2 and fail.
        if (step.restarts)
            waitFor([&] { return listens() > before; });
        settleWork();
        // The password goes to the keyring and leaves AppSettings as it was, so this step cannot
        // be judged by a change in the settings. Its restart is the proof that it acted.
        if (QByteArray(step.what) != "password")
            EXPECT_NE(settings(), was) << step.what << ": nothing changed";
        EXPECT_EQ(listens() - before, step.restarts ? 1 : 0) << step.what;
        EXPECT_TRUE(container->read(serverProvider).state().running) << step.what;
    }
    EXPECT_EQ(settings().concurrency(), 5);
    EXPECT_EQ(settings().look(), AppLook::paper);
    EXPECT_EQ(settings().themeMode(), AppThemeMode::dark);
    EXPECT_EQ(reloaded(), settings()) << "every change is in the preference file";

    // With the server stopped, nothing starts it.
    runSync(container->read(serverProvider).stop());
    const int before = listens();
    click(row("discoverable"));
    answerPrompt("deviceName", QStringLiteral("Third"));
    settleWork();
    EXPECT_EQ(listens(), before);
    EXPECT_FALSE(container->read(serverProvider).state().running);
}

// Checks the effect of the receive rows from outside, with HTTP requests, where the test before
// this one counts restarts. Each request has to come after restarted(), or it could still be
// answered by the server with the old settings.
TEST_F(SettingsTab1, TheServerFollowsTheReceiveRows)
{
    show();
    startServer();
    // A new name is what the server says hello with.
    // Each change waits for the server's new start.
    int starts = listens();
    // Waits until the count passes the last one seen, then makes the new count the mark for the
    // next call. The mark is taken before the change is made, so a restart that is over before the
    // wait begins is still noticed.
    auto restarted = [&] {
        waitFor([&] { return listens() > starts; });
        starts = listens();
    };
    answerPrompt("deviceName", QStringLiteral("Studio"));
    restarted();
    HttpAnswer hello = httpGet(port, QStringLiteral("/api/hello"));
    ASSERT_EQ(hello.status, 200) << hello.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(hello.body).object().value("name").toString(), QStringLiteral("Studio"));

    // A new port serves there; the old one refuses.
    const int newPort = freeLoopbackPort();
    answerPrompt("serverPort", QString::number(newPort));
    restarted();
    EXPECT_EQ(httpGet(newPort, QStringLiteral("/api/hello")).status, 200);
    // Status 0 stands for no HTTP answer at all, unlike the 401 further down, which comes from a
    // server that is there and refuses.
    EXPECT_EQ(httpGet(port, QStringLiteral("/api/hello")).status, 0) << "the old port still answers";

    // A password, required: nothing without credentials.
    ASSERT_TRUE(settings().serverRequiresPassword());
    // The blank inside the password checks that it travels unchanged from the prompt to the
    // credentials the server compares.
    answerPrompt("serverPassword", QStringLiteral("pa ss"));
    restarted();
    EXPECT_EQ(httpGet(newPort, QStringLiteral("/api/hello")).status, 401);
    EXPECT_EQ(httpGet(newPort, QStringLiteral("/api/hello"), settings().serverUsername(), QStringLiteral("pa ss")).status,
              200);

    // Not required: the user name and password rows go at once, the server is open.
    ASSERT_TRUE(shown->tab->rowShown("serverUsername"));
    ASSERT_TRUE(shown->tab->rowShown("serverPassword"));
    click(row("serverRequiresPassword"));
    // The rows are checked before restarted(), because they follow the setting itself and must not
    // wait for the server.
    EXPECT_FALSE(shown->tab->rowShown("serverUsername"));
    EXPECT_FALSE(shown->tab->rowShown("serverPassword"));
    restarted();
    EXPECT_EQ(httpGet(newPort, QStringLiteral("/api/hello")).status, 200);
    click(row("serverRequiresPassword"));
    EXPECT_TRUE(shown->tab->rowShown("serverUsername"));
    EXPECT_TRUE(shown->tab->rowShown("serverPassword"));
    // Required again: closed again. (Waiting also keeps the restart from outliving the test.)
    restarted();
    EXPECT_EQ(httpGet(newPort, QStringLiteral("/api/hello")).status, 401);
}

// Follows one password through every place it might be left: the keyring, the preference file, the
// log and the row. Then it goes through a new container and is cleared at the end.
TEST_F(SettingsTab1, ThePasswordLivesInTheKeyringOnly)
{
    show();
    const QString secret = QStringLiteral("Zq9-kept-secret");
    answerPrompt("serverPassword", secret);
    EXPECT_EQ(keyringLookup(QString::fromLatin1(ReceivePasswordController::kKey)), secret);
    QFile prefs(preferenceFile());
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    // The secret is made of plain letters, digits and hyphens, which JSON writes as they are, so a
    // search of the raw bytes would find it if it were stored there.
    EXPECT_FALSE(prefs.readAll().contains(secret.toUtf8()));
    for (const LogEntry &e : Log::instance().entries())
        EXPECT_FALSE(e.message.contains(secret)) << e.message.toStdString();
    auto *field = qobject_cast<SettingTile *>(shown->tab->row("serverPassword"));
    // Eight dots for a secret of 15 characters: the row shows that a password is set without
    // giving away its length.
    EXPECT_TRUE(textsUnder(field).contains(QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022")));

    // A new container (the next launch) reads it back.
    shown.reset();
    container = makeContainer();
    runSync(container->read(serverPasswordProvider).load());
    show();
    EXPECT_TRUE(rowTexts("serverPassword").contains(QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022")));
    EXPECT_EQ(container->read(serverPasswordProvider).state(), secret);

    // Cleared: the row says so, and with the library shared its row warns.
    answerPrompt("serverPassword", QString());
    EXPECT_EQ(keyringLookup(QString::fromLatin1(ReceivePasswordController::kKey)), QString());
    EXPECT_TRUE(rowTexts("serverPassword").contains(QStringLiteral("NONE")));
    EXPECT_TRUE(rowTexts("serverPassword").contains(QStringLiteral("Not set \u2014 receiving stays open")));
    // A click toggles the row, so it is clicked only while sharing is off; an unconditional click
    // could switch it off and the warning would not appear.
    if (!settings().shareLibrary())
        click(row("shareLibrary"));
    settleWork();
    EXPECT_TRUE(rowTexts("shareLibrary").contains(
        QStringLiteral("Anyone on this network can browse your photos \u2014 set a password")));
    // Any password ends the warning at once, even a single letter, and the usual note of the row
    // returns without another click on it.
    answerPrompt("serverPassword", QStringLiteral("x"));
    EXPECT_TRUE(rowTexts("shareLibrary").contains(platform_texts::kShareLibraryNote.toString()));
}

} // namespace

namespace {

// The background of a swatch, inside its border and outside its miniature screen.
QColor swatchBackground(LookSwatch *swatch)
{
    const QImage image = swatch->grab().toImage();
    const QRectF card = swatch->cardRect();
    return image.pixelColor(QPoint(int(card.left() + 6), int(card.center().y())));
}

TEST_F(SettingsTab1, LooksPreviewTheThemeBrightnessAndTheThemeFollows)
{
    // A dark system; App themes the window from the settings the tab writes.
    show(Brightness::dark);
    // The list is fetched once and used again after each change below, so the test relies on the
    // picker repainting the same swatch widgets and not making new ones.
    const QList<LookSwatch *> swatches = shown->tab->lookPicker()->swatches();
    ASSERT_EQ(swatches.size(), 3);
    // Swatch i previews look i of kAllLooks in its own palette. Only the brightness is shared with
    // the window, so the three must differ from each other whichever look is chosen.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(near(swatchBackground(swatches[i]), argb(AppPalette::of(kAllLooks[i], Brightness::dark).background)))
            << i;

    // Paper: stored, and the tab repaints in it.
    click(swatches[1]);
    settleWork();
    EXPECT_EQ(settings().look(), AppLook::paper);
    EXPECT_EQ(reloaded().look(), AppLook::paper);
    EXPECT_TRUE(AppColors::of(shown->tab) == AppPalette::paperDark);
    const QImage window = grab(shown->window());
    const QRect tab = test::rectIn(shown->tab, &shown->window());
    // The point 3 pixels in from the top right corner is read as bare background, to show that the
    // new palette is really painted and not only handed to the widget.
    EXPECT_COLOR(window, tab.right() - 3, tab.top() + 3, argb(AppPalette::paperDark.background));

    // Light: the swatches turn to the light palettes.
    ThemeSegments *modes = shown->tab->themeSegments();
    QTest::mouseClick(modes, Qt::LeftButton, {}, modes->segmentRect(AppThemeMode::light).center().toPoint());
    settleWork();
    EXPECT_EQ(settings().themeMode(), AppThemeMode::light);
    EXPECT_EQ(modes->mode(), AppThemeMode::light);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(near(swatchBackground(swatches[i]), argb(AppPalette::of(kAllLooks[i], Brightness::light).background)))
            << i;
    // Back to dark, so that the file ends on a value other than the light one saved just before.
    QTest::mouseClick(modes, Qt::LeftButton, {}, modes->segmentRect(AppThemeMode::dark).center().toPoint());
    settleWork();
    EXPECT_EQ(settings().themeMode(), AppThemeMode::dark);
    EXPECT_EQ(reloaded().themeMode(), AppThemeMode::dark);
}

TEST_F(SettingsTab1, TheSliderSavesEveryStep)
{
    show();
    // The drag starts at the thumb's place for 3, and the expected list of 4 and 5 is only right
    // from there.
    ASSERT_EQ(settings().concurrency(), 3);
    QList<int> patched;
    // Records the concurrency after each change of the settings and leaves out repeats, because
    // the signal also comes when another setting changes. Signals seen with 4, 4 and 5 are kept as
    // 4 and 5.
    QObject::connect(&container->read(settingsProvider), &ProviderBase::changed, shown->tab, [&] {
        if (patched.isEmpty() || patched.last() != settings().concurrency())
            patched << settings().concurrency();
    });
    QSlider *slider = shown->tab->concurrencySlider();
    // Called for its effect and not its result: row() brings the row into view, so the pointer
    // events below land on a visible slider.
    row("concurrency");
    // Drag the thumb from 3 to 5 the way a pointer does.
    QStyleOptionSlider option;
    // initFrom() fills in only what is common to all widgets; range and position have to be set by
    // hand. Without them the style would work out the handle for a different slider.
    option.initFrom(slider);
    option.orientation = Qt::Horizontal;
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->value();
    option.sliderValue = slider->value();
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    // The handle's left edge can travel the slider's width less the handle's own width, and values
    // are spread over that span.
    const int span = slider->width() - handle.width();
    // Gives the x of the thumb's middle for a value in the range 1 to 6. With a slider 220 wide
    // and a handle of 20, the span is 200: value 3 lies at 10 + 80 = 90 and value 5 at 10 + 160 =
    // 170. If the slider's range changes, the 1 and 6 here must change with it.
    auto xFor = [&](int v) { return handle.width() / 2 + QStyle::sliderPositionFromValue(1, 6, v, span); };
    const int y = slider->height() / 2;
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(xFor(3), y));
    // Steps of 2 pixels make sure the pointer passes over 4. A single jump to the end could go
    // from 3 straight to 5, and the list of saved steps would be short.
    for (int x = xFor(3); x <= xFor(5); x += 2)
        QTest::mouseMove(slider, QPoint(x, y));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(xFor(5), y));
    settleWork();
    EXPECT_EQ(patched, (QList<int>{4, 5}));
    EXPECT_TRUE(rowTexts("concurrency").contains(QStringLiteral("5")));
    QFile prefs(preferenceFile());
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    // The needle contains a backslash before the quote: the settings are JSON kept as a string
    // inside the file, so their quotes are escaped there.
    EXPECT_TRUE(prefs.readAll().contains("concurrency\\\":5")) << "the preference file holds 5";
    EXPECT_EQ(reloaded().concurrency(), 5);
}

// Runs both clearing rows against a real folder library and a real database in the test's
// directory, and looks at the files and the table themselves instead of trusting the messages
// shown.
TEST_F(SettingsTab1, ClearingTheCacheAndResettingTheRecords)
{
    // A folder library with a cached thumbnail, and a database with records.
    const QString root = dir.filePath(QStringLiteral("Pictures"));
    const QString cache = dir.filePath(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(root));
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(root + QStringLiteral("/one.jpg")));
    photolib::FolderPhotoLibrary::Options options;
    options.root = root;
    options.cacheDir = cache;
    options.watch = false;
    MediaLibrary media(std::make_shared<photolib::FolderPhotoLibrary>(options));
    // Asking for a thumbnail is what fills the cache. The two checks here make sure there is
    // something to clear; otherwise the empty folder expected later would prove nothing.
    ASSERT_TRUE(runSync(media.libraryPtr()->thumbnail(QStringLiteral("one.jpg"), 32, 32, 80)).has_value());
    auto filesIn = [](const QString &folder) {
        // hasNext() is true as soon as one file exists at any depth; empty folders left behind do
        // not count.
        return QDirIterator(folder, QDir::Files, QDirIterator::Subdirectories).hasNext();
    };
    ASSERT_TRUE(filesIn(cache + QStringLiteral("/thumbnails")));
    AppDatabase db(dir.filePath(QStringLiteral("murnavelle.db")));
    // The records belong to two different destinations, so a reset that handled just one of them
    // would leave a row in the table.
    runSync(db.markTransferred(QStringLiteral("t1"), QStringLiteral("a"), std::nullopt, 10));
    runSync(db.markTransferred(QStringLiteral("t2"), QStringLiteral("b"), std::nullopt, 10));
    auto records = [&] {
        return sqliteNumber(db.path(), QStringLiteral("SELECT count(*) FROM transferred"));
    };
    ASSERT_EQ(records(), 2);

    // Starts from the rig's own dependencies and replaces the two clearing functions with real
    // ones. They have to be in place before show(), which builds the tab with them.
    SettingsTab::Deps d = deps();
    d.clearPhotoCache = [&media] { return media.clearCache(); };
    d.clearTransferRecords = [&db] { return db.clearAllTransferred(); };
    show(Brightness::dark, AppLook::darkroom, {760, 1000}, d);
    click(row("clearCache"));
    waitFor([&] { return SnackBarHost::of(shown->tab)->showing(); });
    EXPECT_EQ(SnackBarHost::of(shown->tab)->message(), QStringLiteral("Cache cleared"));
    EXPECT_FALSE(filesIn(cache + QStringLiteral("/thumbnails")));

    // Reset asks first: Cancel keeps the records, Reset empties them.
    for (const int action : {0, 1}) {
        // Action 0 is Cancel and action 1 is Reset. Cancel has to come first, while there are
        // still two records that it could wrongly remove.
        click(row("resetRecords"));
        Dialog *dialog = nullptr;
        // The condition also stores the dialog it finds, so the pointer is ready for use once the
        // wait ends. It is cleared on each round, so the dialog of the round before cannot be
        // taken for the new one.
        waitFor([&] { return (dialog = openDialog(QStringLiteral("confirmReset"))) != nullptr; });
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(textsUnder(dialog).contains(QStringLiteral("Reset every destination?")));
        click(dialog->findChild<QWidget *>(QStringLiteral("dialogAction%1").arg(action)));
        settleWork();
        EXPECT_EQ(records(), action == 0 ? 2 : 0);
    }
    EXPECT_EQ(SnackBarHost::of(shown->tab)->message(), QStringLiteral("All transfer records cleared"));
}

// The tab is shown while the folder is still intact, so the first thing to fail is the save made
// by the click and not the start of the tab.
TEST_F(SettingsTab1, AFailedSaveIsShownAndLogged)
{
    show();
    // The preference folder is now a file: no save can succeed.
    QDir(dir.filePath(QStringLiteral("config"))).removeRecursively();
    QFile blocker(dir.filePath(QStringLiteral("config")));
    // Opening for writing creates the file. With a file standing where the folder should be, the
    // folder cannot be made again by the save.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Emptied just before the click, so that the single warning expected below can only come from
    // this save.
    Log::instance().clear();
    click(row("allowCellular"));
    waitFor([&] { return SnackBarHost::of(shown->tab)->showing(); });
    EXPECT_TRUE(SnackBarHost::of(shown->tab)->message().startsWith(QStringLiteral("Could not save: ")))
        << SnackBarHost::of(shown->tab)->message().toStdString();
    QStringList warnings;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == u"app" && e.level == LogLevel::warn)
            warnings << e.message;
    // One failed save must give one warning, not one for each layer it passes through. Reading
    // value(0) gives an empty string if there is none, so the next check fails without a crash.
    EXPECT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.value(0).startsWith(QStringLiteral("Could not save: ")));
}

TEST_F(SettingsTab1, RulesAndDiagnosticsOpenOnTheRootNavigator)
{
    // The window is only 600 high, so both rows lie below the first screenful and the scroll
    // position has something to lose.
    show(Brightness::dark, AppLook::darkroom, {760, 600});
    QScrollBar *bar = shown->tab->scrollArea()->verticalScrollBar();
    for (const QString &name : {QStringLiteral("automaticTransfers"), QStringLiteral("diagnostics")}) {
        QWidget *tile = row(name);
        // Read after row() has scrolled to the tile and before the click, since this is the
        // position that must be found again on return.
        const int scrolled = bar->value();
        EXPECT_GT(scrolled, 0) << name.toStdString();
        click(tile);
        settle();
        ASSERT_EQ(shown->navigator->depth(), 2) << name.toStdString();
        if (name == u"diagnostics")
            EXPECT_TRUE(qobject_cast<DiagnosticsScreen *>(shown->navigator->top()));
        else
            EXPECT_TRUE(qobject_cast<AutoTransferScreen *>(shown->navigator->top()));
        shown->navigator->pop();
        settle();
        // The page leaves with a transition, so the depth is waited for and not read straight
        // after pop().
        waitFor([&] { return shown->navigator->depth() == 1; });
        EXPECT_EQ(bar->value(), scrolled) << name.toStdString();
    }
}

// The pictures of the tab, in both brightnesses, with the password required and not.
TEST_F(SettingsTab1, Screenshots)
{
    // Set before the first show(), so the pictures with the password required show a password that
    // is set.
    runSync(container->read(serverPasswordProvider).set(QStringLiteral("pw")));
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const bool required : {true, false}) {
            // The setting is patched before show(), so each of the four pictures comes from a tab
            // built with it and not from one caught in the middle of a change.
            runSync(container->read(settingsProvider).patch(
                [required](const AppSettings &s) { return s.copyWith({.serverRequiresPassword = required}); }));
            show(b, AppLook::darkroom, {900, 2600});
            ASSERT_TRUE(net);
            net->push(NetStatus{NetKind::wifi, QStringLiteral("Studio"), QStringLiteral("192.168.1.20")});
            settle(1200);
            shoot((required ? QStringLiteral("password-on-") : QStringLiteral("password-off-")) + suffix);
        }
    }
}

// Where the thumb of an "on" switch stands along its track in a picture, 0 (left) to 1
// (right): the middle of the thumb's pixels on the track's centre line.
double thumbAt(const QImage &shot, Switch *knob, QWidget *window)
{
    // The picture is of the whole window, so the switch is placed in window coordinates before any
    // pixel is read.
    const QRect r = rectIn(knob, window);
    const QRectF track = QRectF(r).adjusted(1, 3, -1, -3);
    const int y = int(track.center().y());
    const QColor thumb = knob->thumbColor();
    double sum = 0;
    int n = 0;
    for (int x = r.left(); x <= r.right(); ++x)
        if (near(shot.pixelColor(x, y), thumb, 40)) {
            sum += x;
            ++n;
        }
    // No thumb pixel on the line gives -1, which lies below every lower bound used by the caller,
    // so a switch that is not painted fails the checks instead of passing as "left".
    if (n == 0)
        return -1;
    // The thumb's middle travels from half a track height inside the left end to half a height
    // inside the right one. For a track 40 wide and 20 high starting at x 100, that is 110 to 130,
    // so a mean of 120 gives (120 - 110) / 20 = 0.5.
    return (sum / n - (track.left() + track.height() / 2)) / (track.width() - track.height());
}

// "Share library with computers" is one row for good: a toggle slides its switch over
// the theme's 140 ms, and a new subtitle replaces the old in the same row.
TEST_F(SettingsTab1, TheShareSwitchSlidesInTheRowItKeeps)
{
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(suffix.toStdString());
        // Resets the start state for each brightness: the first round leaves sharing on, and
        // without this the second click would switch it off.
        runSync(container->read(settingsProvider).patch([](const AppSettings &s) {
            return s.copyWith({.serverRequiresPassword = false, .shareLibrary = false});
        }));
        show(b);
        // A QPointer turns null when its widget is deleted, so the comparison at the end cannot be
        // fooled by a new row that happens to get the old address.
        QPointer<QWidget> before = shown->tab->row(QStringLiteral("shareLibrary"));
        auto *share = qobject_cast<SettingSwitch *>(before.data());
        ASSERT_TRUE(share);
        ASSERT_FALSE(share->value());
        const QString quiet = share->subtitle();

        click(row(QStringLiteral("shareLibrary")));
        // The new value shows at once; the UI clock stands still meanwhile.
        ASSERT_TRUE(processEventsUntil([&] { return share->value(); }));
        // Early in the 140 ms: under way, short of its rest (a switch made anew rests at once).
        advance(30);
        QApplication::processEvents();
        const QImage middle = shown->app->shoot(QStringLiteral("settings"), QStringLiteral("share-sliding-") + suffix);
        const double mid = thumbAt(middle, share->switchView(), &shown->window());
        EXPECT_GT(mid, 0.15);
        EXPECT_LT(mid, 0.95);
        settleWork();
        settle(300);
        const QImage end = shown->app->shoot(QStringLiteral("settings"), QStringLiteral("share-on-") + suffix);
        // The limit is 0.9 and not 1, because the position is an average over whole pixels and may
        // fall slightly short.
        EXPECT_GT(thumbAt(end, share->switchView(), &shown->window()), 0.9);

        EXPECT_TRUE(settings().shareLibrary());
        EXPECT_EQ(shown->tab->row(QStringLiteral("shareLibrary")), before.data());
        EXPECT_NE(share->subtitle(), quiet);
        EXPECT_EQ(share->subtitle(), QStringLiteral("Anyone on this network can browse your photos \u2014 set a password"));
        EXPECT_TRUE(rowTexts(QStringLiteral("shareLibrary")).contains(share->subtitle()));
    }
}

// The prompt and the reset question as the program shows them over the tab, in both
// brightnesses: the filled action in the accent colour (Save) or the danger colour
// (Reset), apart from the text button beside it; the text readable on the dialog; the
// field in the theme's font; and a change of brightness reaching the dialog that is open.
TEST_F(SettingsTab1, DialogsOverTheTabAreThemedInBothBrightnesses)
{
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(suffix.toStdString());
        const AppPalette &p = AppPalette::of(AppLook::darkroom, b);
        show(b, AppLook::darkroom, {900, 700});
        QWidget &window = shown->window();

        click(row("deviceName"));
        waitFor([&] { return openDialog(QStringLiteral("prompt")) != nullptr; });
        Dialog *prompt = openDialog(QStringLiteral("prompt"));
        ASSERT_TRUE(prompt);
        // Lets the dialog finish opening before the picture is taken; colours read during a fade
        // would be mixed with the tab behind it.
        settle(400);
        QImage shot = shown->app->shoot(QStringLiteral("settings"), QStringLiteral("prompt-") + suffix);
        QPushButton *cancel = prompt->action(0), *save = prompt->action(1);
        ASSERT_TRUE(cancel && save);
        // The commonest colour in a button's rectangle is its fill, since the letters cover fewer
        // pixels. For Cancel, which has no fill, it is the dialog's surface showing through.
        EXPECT_TRUE(near(test::commonest(shot, test::rectIn(save, &window)), argb(p.accent), 4));
        EXPECT_TRUE(near(test::commonest(shot, test::rectIn(cancel, &window)), argb(p.surface), 4)) << "a text button";
        EXPECT_GE(save->mapTo(&window, QPoint(0, 0)).x() - (cancel->mapTo(&window, QPoint(0, 0)).x() + cancel->width()), 8)
            << "the buttons stand apart";
        auto *title = prompt->findChildren<TextLabel *>().value(0);
        ASSERT_TRUE(title);
        EXPECT_GE(test::textContrast(shot, test::rectIn(title, &window)), 4.5);
        auto *field = prompt->findChild<TextField *>(QStringLiteral("promptField"));
        ASSERT_TRUE(field);
        // QFontInfo tells which font is really in use after matching, so the comparison also holds
        // on a machine where the requested family is replaced by another.
        EXPECT_EQ(QFontInfo(field->edit()->font()).family(), QFontInfo(appFont(AppText::body)).family());
        EXPECT_GE(test::textContrast(shot, test::rectIn(field->edit(), &window)), 4.5);
        // The name comes selected: its letters readable on the selection (the line edit
        // in the field's box starts its text 2 in; not the caret after it).
        ASSERT_TRUE(field->edit()->hasSelectedText());
        const QRect edit = test::rectIn(field->edit(), &window);
        // Cuts the rectangle down to the selected letters. With the edit at x 100 and a name 50
        // wide, it covers 102 to 148, while the text ends about 152, so the caret stays outside.
        const int advance = field->edit()->fontMetrics().horizontalAdvance(field->edit()->selectedText());
        const QRect selected(edit.left() + 2, edit.top() + 2, advance - 3, edit.height() - 4);
        EXPECT_GE(test::textContrast(shot, selected), 4.5) << "the selected name";
        // The prompt must be gone before the next part, which waits for any open dialog and would
        // otherwise pick up this one.
        prompt->dismiss();
        settleWork();

        click(row("resetRecords"));
        waitFor([&] { return shown->app->dialog() != nullptr; });
        Dialog *reset = shown->app->dialog();
        ASSERT_TRUE(reset);
        settle(400);
        shot = shown->app->shoot(QStringLiteral("settings"), QStringLiteral("reset-") + suffix);
        EXPECT_TRUE(near(test::commonest(shot, test::rectIn(reset->action(1), &window)), argb(p.danger), 4));
        const QList<TextLabel *> texts = reset->findChildren<TextLabel *>();
        ASSERT_GE(texts.size(), 2);
        for (TextLabel *text : texts)
            EXPECT_GE(test::textContrast(shot, test::rectIn(text, &window)), 4.5) << text->text().toStdString();

        // The other brightness reaches the dialog while it is open.
        const Brightness other = b == Brightness::dark ? Brightness::light : Brightness::dark;
        const AppPalette &q = AppPalette::of(AppLook::darkroom, other);
        // Changes the brightness of the running app without a new show(), so the same dialog
        // object has to take on the other palette. The picture follows without settling, so the
        // colours must be right at the next paint.
        shown->app->setBrightness(other);
        shot = shown->app->grab();
        EXPECT_TRUE(near(test::commonest(shot, test::rectIn(reset->action(1), &window)), argb(q.danger), 4));
        const QRect panel = test::rectIn(reset->action(0)->parentWidget(), &window);
        EXPECT_TRUE(near(test::commonest(shot, panel), argb(q.surface), 4));
        reset->dismiss();
        settleWork();
        // The dialog was dismissed and not answered, so the rig's reset function must not have
        // been called.
        EXPECT_EQ(resets, 0);
    }
}

// The tab from the keyboard: Tab reaches every control in reading order with its ring
// showing, and Space or Enter does what a click does.
TEST_F(SettingsTab1, EveryControlWorksFromTheKeyboard)
{
    show(Brightness::dark, AppLook::darkroom, {960, 900});
    const TabWalk walk = walkTab(shown->tab);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    // A floor for the number of stops: a walk that ended early could report no problems and still
    // have passed by most of the controls.
    EXPECT_GE(walk.reached.size(), 18);
    const QColor accent = argb(AppColors::of(shown->tab).accent);

    // The stop of a row: the row itself, or the control in it that takes the keyboard.
    auto stop = [this](const QString &name) -> QWidget * {
        QWidget *view = row(name);
        if (view && isTabStop(view))
            return view;
        // Gives null when the row has no stop at all, and the assertion in the loop then names the
        // case through its trace.
        return view ? readingOrder(view).value(0) : nullptr;
    };
    struct Case {
        const char *row;
        Qt::Key key;
        // Tells whether the key did its work. It is polled by waitFor() and then checked once
        // more, so it must only look at the state and change nothing.
        std::function<bool()> acted;
        std::function<void()> undo;
    };
    // The two toggles carry no undo, and their conditions expect a fixed result: cellular must
    // start off and the confirmation on. The other three open something that would cover the tab
    // for the next case, so they close it again.
    const Case cases[] = {
        {"allowCellular", Qt::Key_Space, [this] { return settings().allowCellular(); }, {}},
        {"confirmDeletions", Qt::Key_Return, [this] { return !settings().confirmDeletions(); }, {}},
        {"deviceName", Qt::Key_Return, [this] { return openDialog(QStringLiteral("prompt")) != nullptr; },
         [this] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"resetRecords", Qt::Key_Space, [this] { return shown->app->dialog() != nullptr; },
         [this] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"diagnostics", Qt::Key_Enter, [this] { return shown->navigator->depth() == 2; },
         [this] { shown->navigator->pop(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        QWidget *control = stop(QString::fromLatin1(c.row));
        ASSERT_TRUE(control);
        focusByKeyboard(control);
        settle(100);
        // Measured before the key is pressed, since a key that opens a dialog or a page moves the
        // focus away and the ring with it.
        EXPECT_GE(ringGain(control, accent), 40) << "the focus ring shows";
        QTest::keyClick(control, c.key);
        settleWork();
        waitFor(c.acted);
        EXPECT_TRUE(c.acted());
        if (c.undo) {
            c.undo();
            settleWork();
        }
    }
    EXPECT_EQ(resets, 0);

    // A look from the keyboard, and the theme's segments: the arrows move the ring.
    LookSwatch *paper = shown->tab->lookPicker()->swatches().value(1);
    ASSERT_TRUE(paper);
    focusByKeyboard(paper);
    QTest::keyClick(paper, Qt::Key_Space);
    settleWork();
    EXPECT_EQ(settings().look(), AppLook::paper);
    ThemeSegments *modes = shown->tab->themeSegments();
    focusByKeyboard(modes);
    // The arrow moves the ring to the neighbouring segment and Space then chooses it; the mode is
    // only read after both.
    QTest::keyClick(modes, Qt::Key_Right);
    QTest::keyClick(modes, Qt::Key_Space);
    settleWork();
    EXPECT_EQ(settings().themeMode(), AppThemeMode::light);
}

} // namespace
