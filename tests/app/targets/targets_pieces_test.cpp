// The kind picker and icons, and the name-template editor, in the program's window
// (mv_test/app_window.h), offscreen.

#include "app/ui/targets/target_icon.h"
#include "app/ui/targets/target_kind_picker.h"
#include "app/ui/targets/template_editor_screen.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/target_kind_style.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"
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

// Drives the target kind picker and the name-template editor inside an offscreen application
// window, and checks the kind icons on a bare widget. A test starts a coroutine that opens the
// picker or editor and writes its result through a pointer, then sends clicks or keys and calls
// settle() so that the coroutine can resume before the result is read. Results are nested
// optionals: the outer one says that the picker or editor has closed, the inner one whether it
// gave an answer.
class TargetsPiecesTest : public UiTest {
protected:
    struct Shown {
        std::unique_ptr<AppWindow> app;
        // Borrowed from app, so it is valid only while this Shown lives.
        Navigator *navigator = nullptr;
        QWidget &window() const { return app->window(); }
    };
    // Opens a fresh window on the fixture's container and settles it before returning, so callers
    // start from a laid-out screen.
    std::unique_ptr<Shown> show(Brightness b = Brightness::dark)
    {
        auto s = std::make_unique<Shown>();
        AppWindow::Options o;
        o.size = {720, 900};
        o.brightness = b;
        s->app = std::make_unique<AppWindow>(container, o);
        s->navigator = &s->app->navigator();
        settle();
        return s;
    }
    // Each window a test opens uses this one container. As a fixture member it outlives the Shown
    // locals in the test body, and googletest builds a new fixture for each test, so nothing
    // carries over between tests.
    ProviderContainer container;
    // Applies a theme straight to a plain widget, for checks that need no AppWindow. Brightness
    // picks the factory and look is its argument, so the two can be varied separately.
    static void theme(QWidget &w, Brightness b, AppLook look)
    {
        (b == Brightness::dark ? AppTheme::dark(look) : AppTheme::light(look)).apply(&w);
    }
    // Runs pending events, advances by ms, then runs events again to deliver what the advance has
    // queued. Call it after each action that opens or closes something, before reading the
    // outcome.
    void settle(int ms = 800)
    {
        QApplication::processEvents();
        advance(ms);
        QApplication::processEvents();
    }
    static void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2)); }
    // A failed save is recorded as a fatal failure, but ASSERT_TRUE returns only from this helper,
    // so the calling test carries on.
    static void shoot(QWidget &w, const QString &name)
    {
        ASSERT_TRUE(w.grab().save(screenshotDir(QStringLiteral("targets")) + QLatin1Char('/') + name +
                                  QStringLiteral(".png")));
    }
    // Searches the whole tree below root and gives null when no child has both the type and the
    // name.
    template <typename T> static T *findNamed(QWidget &root, const QString &name)
    {
        return root.findChild<T *>(name);
    }
};

TEST_F(TargetsPiecesTest, PickerOffersEightKindsAndAnswersTheTappedOne)
{
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        auto s = show(b);
        // Empty until the picker closes. An outer value holding an empty inner one means closed
        // without a choice, which a single optional could not tell from still open.
        std::optional<std::optional<TargetKind>> answer;
        // The lambda captures nothing and takes pointers as parameters, because parameters are
        // kept in the coroutine frame while captures would stay in the closure object. What out
        // points to must outlive the coroutine.
        auto run = [](QWidget *over, std::optional<std::optional<TargetKind>> *out) -> QCoro::Task<> {
            QCoro::Task<std::optional<TargetKind>> picking = showTargetKindPicker(over);
            *out = co_await std::move(picking);
        };
        run(s->navigator, &answer);
        settle();
        const QList<AppRow *> rows = s->window().findChildren<AppRow *>();
        QStringList names;
        for (AppRow *r : rows)
            if (r->objectName().startsWith(QLatin1String("kind:")))
                names << r->objectName().mid(5);
        // Comparing the whole list checks the set, the count and the order at once. The names are
        // what is left after the five characters of "kind:".
        EXPECT_EQ(names, (QStringList{"peer", "computer", "ftp", "sftp", "webdav", "s3", "dropbox", "localFolder"}));
        shoot(s->window(), b == Brightness::dark ? QStringLiteral("picker-dark") : QStringLiteral("picker-light"));
        click(findNamed<AppRow>(s->window(), QStringLiteral("kind:sftp")));
        settle();
        ASSERT_TRUE(answer.has_value());
        // Compares the inner optional with a plain value, so an empty answer fails the check
        // instead of being dereferenced.
        EXPECT_EQ(*answer, TargetKind::sftp);
    }
}

TEST_F(TargetsPiecesTest, PickerClosedByEscapeOrScrimAnswersNothing)
{
    // Both passes share one window, so the second also shows that the picker opens again after
    // being dismissed.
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
        for (BottomSheet *open : s->window().findChildren<BottomSheet *>())
            if (!open->finished())
                sheet = open;
        ASSERT_TRUE(sheet);
        // Escape is sent to the sheet itself. The click lands near the top-left corner of the same
        // widget, where the test expects scrim and not a row.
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
    // Both lists are filled in the same order, so index i means the same kind in each. The window
    // is the parent and deletes the widgets; the lists only borrow them.
    for (TargetKind k : enumValues<TargetKind>()) {
        icons << new TargetIcon(k, 42, &window);
        codes << new KindCode(k, &window);
    }
    // The expected colour depends on kind and brightness alone, so a tint that varied with the
    // look would fail here. The code label's kind is taken from the icon at the same index.
    auto expectColumn = [&](Brightness b, const char *when) {
        for (int i = 0; i < icons.size(); ++i) {
            EXPECT_EQ(icons[i]->currentTint(), targetKindColor(icons[i]->kind(), b)) << when;
            EXPECT_EQ(codes[i]->shownColor(), targetKindColor(icons[i]->kind(), b)) << when;
        }
    };
    expectColumn(Brightness::dark, "dark");
    // The steps change brightness alone, then look alone, then both. No events are run in between,
    // so the new tint must be readable as soon as the theme is applied.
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
    // Outer empty while the editor is open; inner empty after going back; a string, possibly an
    // empty one, after the use button.
    std::optional<std::optional<QString>> answer;
    TemplateEditorScreen *page = nullptr;
};
// The strings are taken by value so that the coroutine frame owns them while the editor stays
// open. The Opened behind out must live until the editor has closed.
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
        // Read only for enabled cases; the disabled one leaves by going back and has no text to
        // compare.
        QString returned;
    };
    // An empty template is valid for a folder, where it means no subfolders, but not for a file
    // name. "{name}" and "{name}.{ext}" both preview as IMG_4821.jpg, so the extension is added
    // when missing and not doubled when given.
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
        // The cast gives null if some other page is on top, so the assertion below also proves
        // that the editor was the page opened.
        auto *page = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->previewText(), c.preview);
        QStringList lit;
        for (Chip *chip : page->presetChips())
            if (chip->selected())
                lit << chip->objectName().mid(7);
        // With no chip lit the join is empty and matches an empty expectation; two lit chips would
        // give a comma-separated pair and fail.
        EXPECT_EQ(lit.join(QLatin1Char(',')), c.highlighted);
        EXPECT_EQ(page->useButton()->isEnabled(), c.enabled);
        // With the button disabled the only way out tested is back. The pop also completes the
        // coroutine before opened goes out of scope at the end of the pass.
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
        // For the blanks case " {name} " comes back as "{name}". For the empty folder case an
        // empty string is a real answer, unlike the missing one after going back.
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
    shoot(s->window(), QStringLiteral("template-folder-dark"));
    // "{yyyy}/" takes positions 0 to 6, so four characters from 7 are exactly "{MM}". Inserting
    // "{dd}" replaces them and leaves the cursor at 7 + 4 = 11.
    edit->setSelection(7, 4); // "{MM}"
    ASSERT_EQ(edit->selectedText(), "{MM}");
    click(page->findChild<AppRow *>(QStringLiteral("placeholder:{dd}")));
    EXPECT_EQ(page->text(), "{yyyy}/{dd}");
    EXPECT_EQ(edit->cursorPosition(), 11);
    // The folder editor is closed first, so that top() below finds the new page. Both page and
    // edit are then fetched again, since the old pointers belong to the popped one.
    s->navigator->pop();
    settle();

    s->app->setBrightness(Brightness::light);
    Opened file;
    openEditor(s->navigator, QStringLiteral("File name"), QStringLiteral("{name}"), false, &file);
    settle();
    page = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
    ASSERT_TRUE(page);
    edit = page->field()->edit();
    edit->setFocus();
    // Typing starts just after the opening brace: "a" and "b" go in, "/" is dropped, and the
    // cursor moves from 1 to 3.
    edit->setCursorPosition(1);
    QTest::keyClicks(edit, QStringLiteral("a/b"));
    EXPECT_EQ(page->text(), "{abname}");
    EXPECT_EQ(edit->cursorPosition(), 3);
    // "/" never enters a file name, and the edits stay in the field's undo history:
    // Ctrl+Z takes back a typed text, a pasted one and an inserted placeholder.
    QTest::keySequence(edit, QKeySequence::Undo);
    EXPECT_EQ(page->text(), "{name}");
    edit->selectAll();
    QApplication::clipboard()->setText(QStringLiteral("x/y"));
    QTest::keySequence(edit, QKeySequence::Paste);
    EXPECT_EQ(page->text(), "xy");
    QTest::keySequence(edit, QKeySequence::Undo);
    EXPECT_EQ(page->text(), "{name}");
    QTest::keySequence(edit, QKeySequence::Redo);
    EXPECT_EQ(page->text(), "xy");
    edit->selectAll();
    // Calls paste() directly, with "x/y" still on the clipboard, so the slash must be filtered out
    // even when no key event reaches the field.
    edit->paste(); // the context menu's Paste
    EXPECT_EQ(page->text(), "xy");
    // Puts the cursor after "xy" and clears any selection, so the placeholder is appended and not
    // swapped in for the text.
    edit->setCursorPosition(2);
    click(page->findChild<AppRow *>(QStringLiteral("placeholder:{dd}")));
    EXPECT_EQ(page->text(), "xy{dd}");
    edit->setFocus();
    QTest::keySequence(edit, QKeySequence::Undo);
    EXPECT_EQ(page->text(), "xy");
    shoot(s->window(), QStringLiteral("template-file-light"));
    s->navigator->pop();
    settle();
    // Only completion is checked: going back must end the waiting coroutine even after edits.
    ASSERT_TRUE(file.answer.has_value());
}

// The kind picker and the name-template editor from the keyboard: Tab reaches every
// row, chip and button in reading order (in the picker without leaving the sheet),
// with the ring showing; Enter picks a kind, Space inserts a placeholder or a preset.
TEST_F(TargetsPiecesTest, EveryControlWorksFromTheKeyboard)
{
    auto s = show();
    std::optional<std::optional<TargetKind>> answer;
    auto run = [](QWidget *over, std::optional<std::optional<TargetKind>> *out) -> QCoro::Task<> {
        QCoro::Task<std::optional<TargetKind>> picking = showTargetKindPicker(over);
        *out = co_await std::move(picking);
    };
    run(s->navigator, &answer);
    settle();
    BottomSheet *sheet = s->app->sheet();
    ASSERT_TRUE(sheet);
    for (QWidget *w : tabCycle(sheet))
        EXPECT_TRUE(sheet->isAncestorOf(w)) << "Tab left the sheet for " << describe(w).toStdString();
    TabWalk walk = walkTab(sheet);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    // One stop for each of the eight kinds, so a row that Tab skips or an extra stop changes the
    // count.
    EXPECT_EQ(walk.reached.size(), 8);
    auto *ftp = findNamed<AppRow>(s->window(), QStringLiteral("kind:ftp"));
    ASSERT_TRUE(ftp);
    focusByKeyboard(ftp);
    settle(100);
    // The accent is read from the row's own colours, so the ring check follows whatever theme is
    // applied.
    EXPECT_GE(ringGain(ftp, argb(AppColors::of(ftp).accent)), 40);
    QTest::keyClick(ftp, Qt::Key_Return);
    settle();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, TargetKind::ftp);

    Opened opened;
    openEditor(s->navigator, QStringLiteral("File name"), QStringLiteral("{name}"), false, &opened);
    settle();
    auto *page = qobject_cast<TemplateEditorScreen *>(s->navigator->top());
    ASSERT_TRUE(page);
    walk = walkTab(page);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    AppRow *placeholder = nullptr;
    for (AppRow *row : page->findChildren<AppRow *>())
        if (!placeholder && row->objectName().startsWith(QLatin1String("placeholder:")))
            placeholder = row;
    ASSERT_TRUE(placeholder);
    // Drops the twelve characters of "placeholder:", leaving the token that the row inserts. The
    // test thus works with whichever placeholder comes first.
    const QString token = placeholder->objectName().mid(12);
    // Insertion happens at the cursor, so it is moved to the end to make the expected text
    // "{name}" followed by the token.
    page->field()->edit()->setCursorPosition(page->field()->edit()->text().size());
    focusByKeyboard(placeholder);
    QTest::keyClick(placeholder, Qt::Key_Space);
    EXPECT_EQ(page->text(), QStringLiteral("{name}") + token);
    // value(0) gives null for an empty list, where indexing would be invalid, and the assertion
    // then reports it.
    Chip *preset = page->presetChips().value(0);
    ASSERT_TRUE(preset);
    focusByKeyboard(preset);
    settle(100);
    EXPECT_GE(ringGain(preset, argb(AppColors::of(preset).accent)), 30);
    QTest::keyClick(preset, Qt::Key_Return);
    EXPECT_TRUE(preset->selected());
    focusByKeyboard(page->useButton());
    QTest::keyClick(page->useButton(), Qt::Key_Return);
    settle();
    ASSERT_TRUE(opened.answer.has_value());
    // Checks only that the use button gave an answer; the text depends on the first preset, which
    // this test does not pin.
    EXPECT_TRUE(opened.answer->has_value());
}

} // namespace
