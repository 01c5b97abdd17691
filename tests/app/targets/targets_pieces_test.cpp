// The kind picker and icons, and the name-template editor, offscreen.

#include "app/core/target_kind_style.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/targets/target_kind_picker.h"
#include "app/ui/targets/template_editor_screen.h"
#include "ui_fixture.h"

#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <optional>

using namespace mv;
using namespace mv::test;

namespace {

class TargetsPiecesTest : public UiTest {
protected:
    struct Shown {
        QWidget window;
        Navigator *navigator = nullptr;
    };
    std::unique_ptr<Shown> show(Brightness b = Brightness::dark)
    {
        auto s = std::make_unique<Shown>();
        theme(s->window, b, AppLook::darkroom);
        s->navigator = new Navigator(new QWidget, QStringLiteral("Routes"), &s->window);
        s->navigator->setWindowRoot(true);
        s->window.resize(720, 900);
        s->navigator->setGeometry(s->window.rect());
        s->window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&s->window));
        settle();
        return s;
    }
    static void theme(QWidget &w, Brightness b, AppLook look)
    {
        (b == Brightness::dark ? AppTheme::dark(look) : AppTheme::light(look)).apply(&w);
    }
    void settle(int ms = 800)
    {
        QApplication::processEvents();
        advance(ms);
        QApplication::processEvents();
    }
    static void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2)); }
    static void shoot(QWidget &w, const QString &name)
    {
        const QString dir = qEnvironmentVariable("MV_BUILD_DIR") + QStringLiteral("/targets");
        QDir().mkpath(dir);
        ASSERT_TRUE(w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    template <typename T> static T *findNamed(QWidget &root, const QString &name)
    {
        return root.findChild<T *>(name);
    }
};

TEST_F(TargetsPiecesTest, PickerOffersEightKindsAndAnswersTheTappedOne)
{
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        auto s = show(b);
        std::optional<std::optional<TargetKind>> answer;
        auto run = [](QWidget *over, std::optional<std::optional<TargetKind>> *out) -> QCoro::Task<> {
            QCoro::Task<std::optional<TargetKind>> picking = showTargetKindPicker(over);
            *out = co_await std::move(picking);
        };
        run(s->navigator, &answer);
        settle();
        const QList<AppRow *> rows = s->window.findChildren<AppRow *>();
        QStringList names;
        for (AppRow *r : rows)
            if (r->objectName().startsWith(QLatin1String("kind:")))
                names << r->objectName().mid(5);
        EXPECT_EQ(names, (QStringList{"peer", "computer", "ftp", "sftp", "webdav", "s3", "dropbox", "localFolder"}));
        shoot(s->window, b == Brightness::dark ? QStringLiteral("picker-dark") : QStringLiteral("picker-light"));
        click(findNamed<AppRow>(s->window, QStringLiteral("kind:sftp")));
        settle();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, TargetKind::sftp);
    }
}

TEST_F(TargetsPiecesTest, PickerClosedByEscapeOrScrimAnswersNothing)
{
    auto s = show();
    for (bool escape : {true, false}) {
        std::optional<std::optional<TargetKind>> answer;
        auto run = [](QWidget *over, std::optional<std::optional<TargetKind>> *out) -> QCoro::Task<> {
            QCoro::Task<std::optional<TargetKind>> picking = showTargetKindPicker(over);
            *out = co_await std::move(picking);
        };
        run(s->navigator, &answer);
        settle();
        BottomSheet *sheet = nullptr; // the closed one waits for its deferred delete
        for (BottomSheet *open : s->window.findChildren<BottomSheet *>())
            if (!open->finished())
                sheet = open;
        ASSERT_TRUE(sheet);
        if (escape)
            QTest::keyClick(sheet, Qt::Key_Escape);
        else
            QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(10, 10));
        settle();
        ASSERT_TRUE(answer.has_value()) << (escape ? "escape" : "scrim");
        EXPECT_FALSE(answer->has_value());
        QApplication::processEvents();
    }
}

TEST_F(TargetsPiecesTest, KindTintsFollowBrightnessNotLook)
{
    QWidget window;
    theme(window, Brightness::dark, AppLook::darkroom);
    QList<TargetIcon *> icons;
    QList<KindCode *> codes;
    for (TargetKind k : enumValues<TargetKind>()) {
        icons << new TargetIcon(k, 42, &window);
        codes << new KindCode(k, &window);
    }
    auto expectColumn = [&](Brightness b, const char *when) {
        for (int i = 0; i < icons.size(); ++i) {
            EXPECT_EQ(icons[i]->currentTint(), targetKindColor(icons[i]->kind(), b)) << when;
            EXPECT_EQ(codes[i]->shownColor(), targetKindColor(icons[i]->kind(), b)) << when;
        }
    };
    expectColumn(Brightness::dark, "dark");
    theme(window, Brightness::light, AppLook::darkroom);
    expectColumn(Brightness::light, "light");
    theme(window, Brightness::light, AppLook::paper);
    expectColumn(Brightness::light, "another look");
    theme(window, Brightness::dark, AppLook::graphite);
    expectColumn(Brightness::dark, "dark again");
    // The two columns differ for every kind, so the checks above tell them apart.
    for (TargetKind k : enumValues<TargetKind>())
        EXPECT_NE(targetKindColor(k, Brightness::dark), targetKindColor(k, Brightness::light));
}

// Opens the editor on the window's navigator and keeps its answer.
struct Opened {
    std::optional<std::optional<QString>> answer;
    TemplateEditorScreen *page = nullptr;
};
QCoro::Task<> openEditor(QWidget *from, QString title, QString initial, bool folder, Opened *out)
{
    QCoro::Task<std::optional<QString>> opening = TemplateEditorScreen::open(from, title, initial, folder);
    out->answer = co_await std::move(opening);
}

TEST_F(TargetsPiecesTest, TemplateEditorTable)
{
    struct Case {
        const char *what;
        bool folder;
        QString initial;
        QString preview;
        QString highlighted; // the preset chip lit, empty for none
        bool enabled;
        QString returned;
    };
    const Case cases[] = {
        {"folder, empty", true, QString(), "<remote folder>/IMG_4821.jpg", "Flat (no subfolders)", true, QString()},
        {"file name, empty", false, QString(), ".jpg", QString(), false, QString()},
        {"file name, name.ext", false, "{name}.{ext}", "IMG_4821.jpg", QString(), true, "{name}.{ext}"},
        // Blanks keep "Original name" unlit; the name expansion itself trims them.
        {"blanks", false, " {name} ", "IMG_4821.jpg", QString(), true, "{name}"},
        {"file name preset", false, "{name}", "IMG_4821.jpg", "Original name", true, "{name}"},
    };
    auto s = show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Opened opened;
        openEditor(s->navigator, QStringLiteral("File name"), c.initial, c.folder, &opened);
        settle();
        auto *page = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->previewText(), c.preview);
        QStringList lit;
        for (Chip *chip : page->presetChips())
            if (chip->selected())
                lit << chip->objectName().mid(7);
        EXPECT_EQ(lit.join(QLatin1Char(',')), c.highlighted);
        EXPECT_EQ(page->useButton()->isEnabled(), c.enabled);
        if (!c.enabled) {
            EXPECT_EQ(page->helpText(), "Every file would get the same name");
            s->navigator->pop();
            settle();
            ASSERT_TRUE(opened.answer.has_value());
            EXPECT_FALSE(opened.answer->has_value()) << "back answers nothing";
            continue;
        }
        click(page->useButton());
        settle();
        ASSERT_TRUE(opened.answer.has_value());
        ASSERT_TRUE(opened.answer->has_value());
        EXPECT_EQ(**opened.answer, c.returned);
    }
}

TEST_F(TargetsPiecesTest, TemplateEditorInsertAndSlashFilter)
{
    auto s = show();
    Opened folder;
    openEditor(s->navigator, QStringLiteral("Folder structure"), QStringLiteral("{yyyy}/{MM}"), true, &folder);
    settle();
    auto *page = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
    ASSERT_TRUE(page);
    QLineEdit *edit = page->field()->edit();
    EXPECT_TRUE(edit->hasFocus());
    shoot(s->window, QStringLiteral("template-folder-dark"));
    edit->setSelection(7, 4); // "{MM}"
    ASSERT_EQ(edit->selectedText(), "{MM}");
    click(page->findChild<AppRow *>(QStringLiteral("placeholder:{dd}")));
    EXPECT_EQ(page->text(), "{yyyy}/{dd}");
    EXPECT_EQ(edit->cursorPosition(), 11);
    s->navigator->pop();
    settle();

    theme(s->window, Brightness::light, AppLook::darkroom);
    Opened file;
    openEditor(s->navigator, QStringLiteral("File name"), QStringLiteral("{name}"), false, &file);
    settle();
    page = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
    ASSERT_TRUE(page);
    edit = page->field()->edit();
    edit->setFocus();
    edit->setCursorPosition(1);
    QTest::keyClicks(edit, QStringLiteral("a/b"));
    EXPECT_EQ(page->text(), "{abname}");
    EXPECT_EQ(edit->cursorPosition(), 3);
    edit->selectAll();
    QApplication::clipboard()->setText(QStringLiteral("x/y"));
    edit->paste();
    EXPECT_EQ(page->text(), "xy");
    shoot(s->window, QStringLiteral("template-file-light"));
    s->navigator->pop();
    settle();
    ASSERT_TRUE(file.answer.has_value());
}

} // namespace
