// The program's pickers and tooltips on a real X display (launcher_xvfb.sh: Xvfb with
// openbox, no compositor), read back from the X server: a combo box's list, the folder
// chooser and a lane's failures, light and dark. A popup window's corners, a dialog's
// palette and a tooltip's own window are what the screen shows, not what a widget grab
// of them would.

#include "app/services/ingest/ingest_engine.h"
#include "app/state/ingest/ingest_panel_view.h"
#include "app/ui/ingest/ingest_panel.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/stock.h"
#include "host/volumes/desktop.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"

#include "../app/widgets/ui_fixture.h"
#include "xdo.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>

using namespace mv;
using namespace mv::test;

namespace {

class RealPickers : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X display (launcher_xvfb.sh)";
    }
    // The screen's pixels in `r` (global), every window on it as the X server shows it.
    static QImage onScreen(const QRect &r)
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }
    static QRect globalRect(const QWidget *w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }
    static void save(const QImage &picture, const QString &name)
    {
        EXPECT_TRUE(picture.save(screenshotDir(QStringLiteral("real-window")) + QLatin1Char('/') + name +
                                 QStringLiteral(".png")));
    }
    // Until `w` is shown and the X server shows `painted` in it (a tooltip's window is
    // not always told it is exposed: the pixels are what counts).
    bool waitShown(QPointer<QWidget> w, const std::function<bool()> &painted)
    {
        return waitFor([&] {
            return w && w->isVisible() && painted();
        }, 20000);
    }
    static const char *name(Brightness b) { return b == Brightness::dark ? "dark" : "light"; }
};

// A page holding `content` at the top, as a screen pushes it.
QWidget *pageWith(QWidget *content)
{
    auto *page = new QWidget;
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(32, 32, 32, 32);
    col->addWidget(content);
    col->addStretch(1);
    return page;
}

} // namespace

// A drop-down list opens as the theme's menus: its corners show the page under them
// (no square window corners), the current row stands on the highest surface, not on a
// blue highlight.
TEST_F(RealPickers, AComboListOpensInTheTheme)
{
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(name(b));
        ProviderContainer container;
        AppWindow::Options options;
        options.brightness = b;
        AppWindow app(container, options);
        auto *combo = new QComboBox;
        combo->addItems({QStringLiteral("Original"), QStringLiteral("High (HEIC as JPEG)"),
                         QStringLiteral("Compatible (smaller)")});
        combo->setCurrentIndex(1);
        app.push(pageWith(combo), QStringLiteral("Photo quality"));
        ASSERT_TRUE(waitFor([&] { return combo->isVisible() && app.window().windowHandle()->isExposed(); }, 20000));
        const AppPalette &p = AppColors::of(combo);
        const QRect around = globalRect(&app.window());
        const QImage before = onScreen(around);

        combo->showPopup();
        QAbstractItemView *view = combo->view();
        QWidget *popup = view->window();
        // The current row where the list shows it now (the popup is placed as it opens).
        auto currentRow = [&] {
            return view->visualRect(view->currentIndex()).translated(view->viewport()->mapToGlobal(QPoint(0, 0)));
        };
        QRect row;
        ASSERT_TRUE(waitShown(popup, [&] {
            row = currentRow();
            return countNear(onScreen(row), QRect(QPoint(0, 0), row.size()), argb(p.highest), 3) >
                   row.width() * row.height() / 2;
        })) << "the list did not open, or its current row is not on the highest surface";
        const QImage shot = onScreen(around);
        save(shot, QStringLiteral("combo-popup-") + QLatin1String(name(b)));

        const QRect pr = globalRect(popup).translated(-around.topLeft());
        for (const QPoint corner : {pr.topLeft(), QPoint(pr.right(), pr.top()), QPoint(pr.left(), pr.bottom()),
                                    pr.bottomRight()})
            EXPECT_TRUE(near(shot.pixelColor(corner), before.pixelColor(corner), 24))
                << "the popup's corner at " << corner.x() << "," << corner.y() << " hides the page";
        const QImage rowPicture = onScreen(row);
        const QRect inRow(QPoint(0, 0), row.size());
        EXPECT_EQ(countNear(rowPicture, inRow, argb(p.accent), 12), 0) << "a highlight under the current row";
        EXPECT_EQ(countNear(rowPicture, inRow, QColor(0x30, 0x8c, 0xc6), 24), 0) << "the base style's blue";
        combo->hidePopup();
    }
}

// The folder chooser without a portal: Qt's dialog over the program's window, in its
// theme, opening in Pictures, then in the folder chosen last.
TEST_F(RealPickers, TheFolderChooserOpensInTheThemeWhereTheUserWas)
{
    if (host::volumes::folderChooserThroughPortal())
        GTEST_SKIP() << "the desktop's own chooser answers here";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    struct Restore {
        QByteArray home, config;
        ~Restore()
        {
            qputenv("HOME", home);
            config.isEmpty() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", config);
        }
    } restore{oldHome, oldConfig};
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    ASSERT_TRUE(pictures.startsWith(home.path())) << pictures.toStdString();
    // No Pictures yet: home.
    EXPECT_EQ(QDir(host::volumes::folderChooserStart()).canonicalPath(), QDir(home.path()).canonicalPath());
    ASSERT_TRUE(QDir().mkpath(pictures + QStringLiteral("/2026/Trip")));

    QString chosenLast;
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(name(b));
        ProviderContainer container;
        AppWindow::Options options;
        options.brightness = b;
        AppWindow app(container, options);
        ASSERT_TRUE(waitFor([&] { return app.window().windowHandle() && app.window().windowHandle()->isExposed(); },
                            20000));
        std::optional<std::optional<QString>> answer;
        QFileDialog *dialog = host::volumes::pickFolder(QStringLiteral("Choose the folder to copy into"), std::nullopt,
                                                        [&](std::optional<QString> chosen) { answer = chosen; });
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog->window()->parentWidget() ? dialog->window()->parentWidget()->window() : nullptr,
                  &app.window())
            << "the chooser is not over the program's window";
        const QString expected = chosenLast.isEmpty() ? pictures : chosenLast;
        EXPECT_EQ(QDir(dialog->directory().path()).canonicalPath(), QDir(expected).canonicalPath());
        QWidget *themed = app.window().property("mvThemeRoot").toBool() ? &app.window() : nullptr;
        for (QWidget *w : app.window().findChildren<QWidget *>())
            if (!themed && w->property("mvThemeRoot").toBool())
                themed = w;
        ASSERT_NE(themed, nullptr);
        const AppPalette &p = AppColors::of(themed);
        EXPECT_EQ(dialog->palette().color(QPalette::Window), argb(p.background));
        EXPECT_EQ(dialog->palette().color(QPalette::Highlight), argb(p.accent));
        EXPECT_EQ(dialog->palette().color(QPalette::Base), themed->palette().color(QPalette::Base));
        // Drawn once its "Choose" button is on screen in the theme's accent.
        QPushButton *choose = nullptr;
        for (QPushButton *button : dialog->findChildren<QPushButton *>())
            if (button->text() == QStringLiteral("Choose"))
                choose = button;
        ASSERT_NE(choose, nullptr);
        ASSERT_TRUE(waitShown(dialog, [&] {
            const QImage shot = onScreen(globalRect(choose));
            return countNear(shot, shot.rect(), argb(p.accent), 4) > shot.width() * shot.height() / 3;
        })) << "the chooser's Choose button is not drawn in the theme's accent";
        EXPECT_GE(dialog->width(), 600) << "the chooser cuts its columns";
        // Its list of folders stands on the theme's raised surface, not a white page.
        QWidget *list = nullptr;
        for (QAbstractItemView *v : dialog->findChildren<QAbstractItemView *>())
            if (v->isVisible() && v->objectName() != QLatin1String("sidebar") && (!list || v->width() > list->width()))
                list = v->viewport();
        ASSERT_NE(list, nullptr);
        const QImage listed = onScreen(globalRect(list));
        EXPECT_GT(countNear(listed, listed.rect(), argb(p.raised), 4), listed.width() * listed.height() / 2)
            << "the folder list is not on the theme's surface";
        save(onScreen(globalRect(&app.window()).united(globalRect(dialog))),
             QStringLiteral("folder-chooser-") + QLatin1String(name(b)));

        chosenLast = pictures + QStringLiteral("/2026/Trip");
        dialog->setDirectory(chosenLast);
        QMetaObject::invokeMethod(dialog, "accept");
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ(QDir(**answer).canonicalPath(), QDir(chosenLast).canonicalPath());
    }
}

// A lane with ten failures: resting the pointer on its line shows the first eight, one
// a row, none run into the next.
TEST_F(RealPickers, ALaneTooltipListsEightFailures)
{
    ingest::LaneProgress progress;
    for (int i = 1; i <= 10; ++i)
        progress.failures.append({QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')),
                                  i % 3 ? QStringLiteral("Permission denied") : QStringLiteral("No space left on device")});
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(name(b));
        ProviderContainer container;
        AppWindow::Options options;
        options.brightness = b;
        AppWindow app(container, options);
        auto *lane = new IngestLaneRow([](const QString &) {});
        IngestLaneView view;
        view.id = QStringLiteral("dir:/srv/photos");
        view.name = QStringLiteral("photos");
        view.fraction = 1;
        view.danger = true;
        view.line = QStringLiteral("6 of 16 \u00B7 6 verified \u00B7 20 MB of 52.8 MB \u00B7 10 failed");
        view.tooltip = ingestLaneTooltip(progress);
        lane->setView(view);
        app.push(pageWith(lane), QStringLiteral("Ingest"));
        auto *line = lane->findChild<QWidget *>(QStringLiteral("ingestLaneLine"));
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(waitFor([&] { return line->isVisible() && app.window().windowHandle()->isExposed(); }, 20000));
        moveTo(QPoint(2, 2));
        moveTo(line->mapToGlobal(QPoint(8, line->height() / 2)));
        QPointer<QWidget> bubble;
        ASSERT_TRUE(waitFor([&] {
            for (Tooltip *tip : lane->findChildren<Tooltip *>())
                if (tip->text() == view.tooltip && tip->bubble() && tip->bubble()->isVisible())
                    bubble = tip->bubble();
            return bubble != nullptr;
        }, 20000)) << "no tooltip with the failures over the line";
        // Inside the bubble's box (12 of shadow round it, 4 more below), clear of its outline.
        const QRect box = QRect(QPoint(0, 0), bubble->size()).adjusted(12 + 4, 12 + 3, -12 - 4, -12 - 4 - 3);
        QList<QPair<int, int>> rows;
        ASSERT_TRUE(waitShown(bubble, [&] {
            if (!bubble)
                return false;
            rows = inkRows(onScreen(globalRect(bubble)), box);
            return rows.size() >= kIngestLaneTooltipFailures;
        })) << "rows of text on screen: " << rows.size();
        EXPECT_EQ(rows.size(), kIngestLaneTooltipFailures);
        const double lh = lineHeight(AppText::label);
        for (qsizetype i = 1; i < rows.size(); ++i)
            EXPECT_GE(rows[i].first - rows[i - 1].first, std::floor(lh) - 1) << "row " << i << " crowds the one above";
        save(onScreen(globalRect(&app.window()).united(globalRect(bubble))),
             QStringLiteral("lane-tooltip-10-failures-") + QLatin1String(name(b)));
        moveTo(QPoint(2, 2));
    }
}
