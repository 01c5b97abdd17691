/*
 * Builds a modal panel with a file's name and facts above one of three bodies: a spinner, a line
 * saying there is no preview, or the picture. The constructor starts load, which waits for the
 * bytes, decodes them and ends in setState; that switches the visible body and lays the panel out
 * again, since its height depends on the body. The picture widget leaves zoom and pan arithmetic
 * to its ZoomPan, passing it each input with the widget's current size and then repainting.
 */
#include "app/ui/devices/preview_dialog.h"

#include "app/core/launch.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/state/devices/device_grid_rules.h"
#include "app/ui/devices/thumb_decode.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/spinner.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace mv {
namespace {

constexpr int kPicturePad = 16; // at the sides and the bottom of the picture

// The dialog's panel, in the sidebar colour.
class PreviewPanel : public PaintedView {
public:
    using PaintedView::PaintedView;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(argb(colors().divider), 1));
        p.setBrush(argb(colors().sidebar));
        // The half pixel inset keeps the 1 wide outline, which is centred on its path, inside the
        // widget and on whole pixels.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

} // namespace

// ---- the picture ----

PreviewPicture::PreviewPicture(QWidget *parent) : PaintedView(parent) {
    // Without this attribute Qt does not deliver touch events to the widget, and event would have
    // none to offer to zoomGesture.
    setAttribute(Qt::WA_AcceptTouchEvents);
    setCursor(Qt::OpenHandCursor);
}

void PreviewPicture::setImage(const QImage &image) {
    m_image = image;
    // Zoom and pan belong to the picture they were made on, so a new one starts from the reset
    // view.
    m_view.reset();
    update();
}

void PreviewPicture::setZoom(double zoom) {
    m_view.setZoom(zoom, QSizeF(size()));
    update();
}

QRectF PreviewPicture::pictureRect() const {
    if (m_image.isNull())
        return {};
    // The size is taken in device independent pixels: an image 2000 wide with a ratio of 2 counts
    // as 1000.
    return m_view.placed(QSizeF(m_image.size()) / m_image.devicePixelRatio(), QRectF(rect()));
}

void PreviewPicture::paintEvent(QPaintEvent *) {
    if (m_image.isNull())
        return;
    QPainter p(this);
    p.setClipRect(rect());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(pictureRect(), m_image);
}

void PreviewPicture::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton)
        return;
    m_dragging = true;
    m_lastAt = e->position();
}

void PreviewPicture::mouseMoveEvent(QMouseEvent *e) {
    if (!m_dragging)
        return;
    const QPointF step = e->position() - m_lastAt;
    // Moves on even when drag reports no change, so each step covers only the way since the last
    // event and the picture does not jump later.
    m_lastAt = e->position();
    if (m_view.drag(step, QSizeF(size())))
        update();
}

void PreviewPicture::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton)
        m_dragging = false;
}

void PreviewPicture::mouseDoubleClickEvent(QMouseEvent *) {
    m_view.doubleClick(QSizeF(size()));
    update();
}

void PreviewPicture::wheelEvent(QWheelEvent *e) {
    if (!(e->modifiers() & Qt::ControlModifier)) {
        // A plain wheel turn is left unaccepted, so that Qt offers it to the parent widget.
        e->ignore();
        return;
    }
    m_view.wheel(e->angleDelta().y(), QSizeF(size()));
    update();
    e->accept();
}

bool PreviewPicture::event(QEvent *e)
{
    // Gestures are tried first; what zoomGesture does not take goes to the base class, which
    // dispatches it to the mouse, wheel and paint handlers above.
    if (m_view.zoomGesture(e, QSizeF(size()))) {
        update();
        return true;
    }
    return PaintedView::event(e);
}

// ---- the dialog ----

PreviewDialog::PreviewDialog(QWidget *window, ExplorerSource source, ExplorerEntry entry)
    : ModalLayer(window), m_entry(std::move(entry)) {
    m_panel = new PreviewPanel(this);
    auto *col = new QVBoxLayout(m_panel);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 12, 12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *name = new TextLabel(m_entry.name, AppText::title.withSize(16).withWeight(700), &AppPalette::text);
    name->setObjectName(QStringLiteral("previewName"));
    texts->addWidget(name);
    m_facts = new TextLabel(previewFacts(m_entry), AppText::mono, &AppPalette::faint);
    m_facts->setObjectName(QStringLiteral("previewFacts"));
    texts->addWidget(m_facts);
    header->addLayout(texts, 1);
    m_close = new IconButton(AppIcons::close, QStringLiteral("Close"), [this] { dismiss(); }, 18, 32);
    m_close->setObjectName(QStringLiteral("previewClose"));
    header->addWidget(m_close, 0, Qt::AlignTop);
    col->addLayout(header);

    // The three bodies share the column and only one is visible at a time; hidden widgets take no
    // room in a layout, which lets relayout size the panel from its hint.
    m_waiting = new QWidget;
    m_waiting->setFixedHeight(kLoadingHeight);
    auto *waitingCol = new QVBoxLayout(m_waiting);
    m_spinner = new Spinner(18, 2);
    waitingCol->addWidget(m_spinner, 0, Qt::AlignCenter);
    col->addWidget(m_waiting);

    m_none = new TextLabel(QStringLiteral("No preview for this file."), AppText::label, &AppPalette::faint);
    m_none->setObjectName(QStringLiteral("previewNone"));
    m_none->setAlign(Qt::AlignCenter);
    m_none->setFixedHeight(kNoneHeight);
    m_none->hide();
    col->addWidget(m_none);

    m_picture = new PreviewPicture;
    m_picture->hide();
    auto *pictureRow = new QHBoxLayout;
    pictureRow->setContentsMargins(kPicturePad, 0, kPicturePad, kPicturePad);
    pictureRow->addWidget(m_picture);
    col->addLayout(pictureRow, 1);

    // Every child must exist by now: relayout reads the panel's layout, and without a backend
    // setState runs right here and touches all three bodies.
    relayout();
    if (source.backend)
        launch(load(QPointer<PreviewDialog>(this), source.backend, m_entry), QStringLiteral("preview"));
    else
        setState(State::none);
}

PreviewDialog *PreviewDialog::open(QWidget *over, const ExplorerSource &source, const ExplorerEntry &entry) {
    auto *dialog = new PreviewDialog(over->window(), source, entry);
    dialog->present();
    return dialog;
}

QCoro::Task<> PreviewDialog::show(QWidget *over, ExplorerSource source, ExplorerEntry entry) {
    PreviewDialog *dialog = open(over, source, entry);
    // Only the closing matters here; the value the dialog gives is dropped.
    QCoro::Task<std::optional<QVariant>> waiting = dialog->result();
    co_await std::move(waiting);
}

QString PreviewDialog::facts() const { return m_facts->text(); }

// Static, with all it needs passed in: the dialog may be destroyed during either wait, while the
// shared pointer keeps the backend alive for the request.
QCoro::Task<> PreviewDialog::load(QPointer<PreviewDialog> self, std::shared_ptr<ExplorerBackend> backend,
                                  ExplorerEntry entry) {
    std::optional<QByteArray> bytes;
    // Caught here so that a failure still reaches setState; otherwise the spinner would turn until
    // the dialog is closed.
    try {
        QCoro::Task<std::optional<QByteArray>> asking =
            backend->thumbnail(std::move(entry), ExplorerBackend::kPreviewThumbnailPx);
        bytes = co_await std::move(asking);
    } catch (...) {
        bytes.reset(); // a failed request shows as no preview
    }
    QImage image;
    if (bytes) {
        // Decoded whole (up to the limits), so that zooming in shows what the source gave.
        QCoro::Task<QImage> decoding = decodeThumbnailOffThread(*bytes, QSize(), 1, 4096);
        image = co_await std::move(decoding);
    }
    // One check after the last wait is enough, because nothing above touches the dialog.
    if (!self)
        co_return;
    // Missing bytes, a failed request and bytes that do not decode all end up here as a null
    // image.
    if (image.isNull())
        self->setState(State::none);
    else
        self->setState(State::picture, image);
}

void PreviewDialog::setState(State state, const QImage &image) {
    m_state = state;
    // Visibility is settled before relayout, whose size hint counts only the visible body.
    m_waiting->setVisible(state == State::loading);
    m_none->setVisible(state == State::none);
    m_picture->setVisible(state == State::picture);
    if (state == State::picture)
        m_picture->setImage(image);
    relayout();
}

void PreviewDialog::relayout() {
    // In a 1400 by 900 window the width is min(1100, 1344) = 1100 and the most height min(820,
    // 844) = 820; at 800 by 600 they are 744 and 544. The floor of 1 covers windows smaller than
    // the two margins.
    const int w = std::max(1, std::min(kMaxWidth, width() - 2 * kMargin));
    const int most = std::max(1, std::min(kMaxHeight, height() - 2 * kMargin));
    int h = most;
    // A picture takes the full height allowed. The other states shrink to the header plus their
    // fixed body, 360 or 240 high, unless the window has less room.
    if (m_state != State::picture)
        h = std::min(most, m_panel->layout()->sizeHint().height());
    m_panel->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

} // namespace mv
