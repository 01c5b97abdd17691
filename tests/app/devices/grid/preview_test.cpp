// The larger look at a browsed file, over the program's window: its header line, the
// picture the source renders at 1600 pixels, no preview for nothing or a failure,
// zoom up to 6, and closing.

#include "app/services/explorer/explorer_backend.h"
#include "app/ui/devices/preview_dialog.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/spinner.h"

#include "../../widgets/ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"
#include "mv_test/thumbnail_backend.h"

#include <QBuffer>
#include <QDateTime>
#include <QPainter>
#include <QTest>

namespace mv {
namespace {

// Each test fills a Rig through open(), which puts a PreviewDialog over an app window and gives it
// a source backed by a scripted thumbnail backend. The Answer chosen by the test decides whether
// that backend returns a JPEG, returns no value, throws, or is put on hold before the dialog can
// ask. Tests that expect an outcome go through settledIn() to get past the loading state, while
// the held case checks loading itself. Closing is observed through the Rig's QPointer, which turns
// null only once the dialog object is destroyed.
enum class Answer { picture, nothing, failure, held };

// The 1200 × 800 picture has the same 3:2 shape as the 6000 × 4000 that entry() states, which is
// where the 1.5 ratio checked later comes from.
QByteArray pictureBytes() {
    QImage image(1200, 800, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 1200, 800);
    g.setColorAt(0, QColor(232, 140, 60));
    g.setColorAt(1, QColor(40, 70, 140));
    p.fillRect(image.rect(), g);
    p.setBrush(QColor(250, 240, 210));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(840, 260), 120, 120);
    // Painting has to be finished before the image is saved below.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 88);
    return bytes;
}

std::shared_ptr<test::ThumbnailBackend> previewBackend(Answer answer) {
    // The answer is captured by value because the callback outlives this function's parameter.
    auto backend = std::make_shared<test::ThumbnailBackend>([answer](const ExplorerEntry &, int) -> std::optional<QByteArray> {
        if (answer == Answer::failure)
            throw std::runtime_error("the card was pulled");
        if (answer == Answer::nothing)
            return std::nullopt;
        return pictureBytes();
    });
    // A held backend has the picture branch behind it, so only the hold keeps the dialog waiting.
    // It is set before the backend is handed out, hence before any request.
    if (answer == Answer::held)
        backend->hold();
    return backend;
}

ExplorerEntry entry() {
    ExplorerEntry e;
    e.path = QStringLiteral("DCIM/100CANON/IMG_4021.JPG");
    e.name = QStringLiteral("IMG_4021.JPG");
    e.kind = EntryKind::image;
    // 4.5 × 1024 × 1024 bytes, which the header line shows as "4.5 MB".
    e.size = 4'718'592;
    e.width = 6000;
    e.height = 4000;
    e.created = Timestamp::fromMs(QDateTime(QDate(2024, 5, 3), QTime(9, 41)).toMSecsSinceEpoch());
    return e;
}

class Preview : public test::UiTest {
protected:
    // Members are destroyed in reverse order, so the container, which the window is built on, goes
    // last. The dialog pointer only watches and owns nothing.
    struct Rig {
        ProviderContainer container;
        std::unique_ptr<test::AppWindow> app;
        std::shared_ptr<test::ThumbnailBackend> backend;
        QPointer<PreviewDialog> dialog;
    };
    void open(Rig &rig, Answer answer, Brightness brightness = Brightness::dark) {
        test::AppWindow::Options o;
        o.size = {1100, 760};
        o.brightness = brightness;
        rig.app = std::make_unique<test::AppWindow>(rig.container, o);
        rig.backend = previewBackend(answer);
        ExplorerSource source;
        source.id = QStringLiteral("vol:/media/card");
        source.name = QStringLiteral("EOS_DIGITAL");
        source.backend = rig.backend;
        rig.dialog = PreviewDialog::open(&rig.app->window(), source, entry());
        settle();
    }
    bool settledIn(Rig &rig) {
        waitFor([&] { return rig.dialog && rig.dialog->state() != PreviewDialog::State::loading; });
        // The condition is tested again so that a wait that ended without it gives false. A dialog
        // that is already gone also counts as not settled.
        return rig.dialog && rig.dialog->state() != PreviewDialog::State::loading;
    }
};

TEST_F(Preview, ShowsThePictureAndZoomsUpToSix)
{
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        Rig rig;
        open(rig, Answer::picture, b);
        ASSERT_TRUE(settledIn(rig));
        // Comparing the whole list also proves that the picture was asked for just once.
        EXPECT_EQ(rig.backend->sizes, QList<int>{ExplorerBackend::kPreviewThumbnailPx});
        EXPECT_EQ(rig.dialog->state(), PreviewDialog::State::picture);
        EXPECT_EQ(rig.dialog->facts(), QStringLiteral("4.5 MB · 6000 × 4000 · 3 May 2024, 09:41"));
        PreviewPicture *picture = rig.dialog->picture();
        // 28 from the window's edges at most, the picture fitted with room around it.
        const QRect panel = test::rectIn(picture->parentWidget(), &rig.app->window());
        EXPECT_GE(panel.left(), PreviewDialog::kMargin - 1);
        EXPECT_LE(panel.width(), PreviewDialog::kMaxWidth);
        EXPECT_LE(panel.height(), PreviewDialog::kMaxHeight);
        const QRectF shown = picture->pictureRect();
        EXPECT_NEAR(shown.width() / shown.height(), 1.5, 0.01);
        EXPECT_TRUE(QRectF(picture->rect()).adjusted(-1, -1, 1, 1).contains(shown));
        settle();
        rig.app->shoot(QStringLiteral("grid"), QStringLiteral("preview") + suffix);

        // Ctrl+wheel in, far past the top: it stops at 6.
        for (int i = 0; i < 20; ++i) {
            // An angle of 480 is four ordinary wheel notches of 120, so the twenty events add up
            // to 80 notches.
            QWheelEvent wheel(QPointF(picture->rect().center()), picture->mapToGlobal(QPointF(picture->rect().center())),
                              {}, QPoint(0, 480), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(picture, &wheel);
        }
        EXPECT_DOUBLE_EQ(picture->view().zoom(), PreviewPicture::kMaxZoom);
        // A drag pans the zoomed picture, no further than its edge.
        const QPoint middle = picture->rect().center();
        QTest::mousePress(picture, Qt::LeftButton, {}, middle);
        QTest::mouseMove(picture, middle + QPoint(5000, 0));
        QTest::mouseRelease(picture, Qt::LeftButton, {}, middle + QPoint(5000, 0));
        // At zoom z the content overhangs the widget by (z - 1) / 2 of its width on either side.
        // At 6 that is 2.5 widths, under 2750 pixels in a window 1100 wide, so the 5000 pixel drag
        // has to hit the limit.
        EXPECT_DOUBLE_EQ(picture->view().pan().x(), picture->width() * (PreviewPicture::kMaxZoom - 1) / 2);
        // A double click goes back to 1, centred.
        QTest::mouseDClick(picture, Qt::LeftButton, {}, middle);
        EXPECT_DOUBLE_EQ(picture->view().zoom(), 1);
        EXPECT_EQ(picture->view().pan(), QPointF());

        // The cross closes it.
        rig.dialog->closeButton()->click();
        // The click may leave the dialog alive until later events run, so its destruction is
        // waited for.
        waitFor([&] { return rig.dialog.isNull(); });
        EXPECT_TRUE(rig.dialog.isNull());
    }
}

TEST_F(Preview, NothingOrAFailureIsNoPreview)
{
    // Both answers must end in the same state and text: the dialog does not tell a failed read
    // from a missing thumbnail.
    for (auto answer : {Answer::nothing, Answer::failure}) {
        Rig rig;
        open(rig, answer, answer == Answer::nothing ? Brightness::light : Brightness::dark);
        ASSERT_TRUE(settledIn(rig));
        EXPECT_EQ(rig.dialog->state(), PreviewDialog::State::none);
        auto *none = rig.dialog->findChild<TextLabel *>(QStringLiteral("previewNone"));
        ASSERT_NE(none, nullptr);
        EXPECT_TRUE(none->isVisible());
        EXPECT_EQ(none->text(), QStringLiteral("No preview for this file."));
        EXPECT_EQ(none->height(), PreviewDialog::kNoneHeight);
        // Escape closes it as the cross does.
        QTest::keyClick(rig.dialog, Qt::Key_Escape);
        waitFor([&] { return rig.dialog.isNull(); });
        EXPECT_TRUE(rig.dialog.isNull());
    }
}

TEST_F(Preview, WaitsWithASpinnerAndClosesWhileWaiting)
{
    Rig rig;
    open(rig, Answer::held);
    EXPECT_EQ(rig.dialog->state(), PreviewDialog::State::loading);
    auto *spinner = rig.dialog->findChild<Spinner *>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_EQ(spinner->parentWidget()->height(), PreviewDialog::kLoadingHeight);
    // The backend is never released here, so closing has to work without an answer ever arriving.
    rig.dialog->dismiss();
    waitFor([&] { return rig.dialog.isNull(); });
    EXPECT_TRUE(rig.dialog.isNull());
}

} // namespace
} // namespace mv
