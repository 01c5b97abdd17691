/*
 * Puts a full-size pager under a bar of its own and runs the details and share actions for the
 * page in view. The pager owns the current index; its currentChanged signal leads to refreshTitle,
 * and both actions ask the pager again through currentAsset when tapped. Each action then
 * continues as a coroutine on its own copy of the asset. The screen may be destroyed while a
 * coroutine waits, so each checks a QPointer before it goes on to open the sheet or share the
 * file.
 */
#include "app/ui/viewer/asset_viewer_screen.h"

#include "app/core/launch.h"
#include "app/services/platform/share_service.h"
#include "app/ui/viewer/asset_details.h"
#include "app/ui/viewer/viewer_pager.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/stock.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>

namespace mv {
namespace {

const QString kAssetViewerScreenTag = QStringLiteral("media");
constexpr char16_t kShare = 0xe80d;
constexpr int kBarHeight = 56;
const Argb kWhite = 0xffffffff;

// The bar over the picture: transparent, with a faint shade at the top so that its
// white marks stay readable over a light picture.
class ViewerBar : public QWidget {
public:
    explicit ViewerBar(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Black fades from alpha 110 of 255, about 43 %, at the top edge to nothing at the bottom;
        // no other background is painted, so the picture shows through.
        QLinearGradient shade(0, 0, 0, height());
        shade.setColorAt(0, QColor(0, 0, 0, 110));
        shade.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(rect(), shade);
    }
};

} // namespace

AssetViewerScreen::AssetViewerScreen(std::shared_ptr<const photolib::AssetList> assets, qsizetype initialIndex,
                                     Deps deps, QWidget *parent)
    : PaintedView(parent), m_assets(assets ? std::move(assets) : std::make_shared<const photolib::AssetList>()),
      m_deps(std::move(deps))
{
    setProperty(Navigator::kOwnBar, true);
    if (!m_deps.share)
        m_deps.share = shareServiceSlot();
    m_pager = new ViewerPager(m_deps.library, m_assets, initialIndex, this);
    connect(m_pager, &ViewerPager::currentChanged, this, &AssetViewerScreen::refreshTitle);

    m_bar = new ViewerBar(this);
    auto *row = new QHBoxLayout(m_bar);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    auto *back = new IconButton(AppIcons::arrowLeft, QStringLiteral("Back"), [this] {
        if (Navigator *navigator = rootNavigator(this))
            navigator->pop();
    });
    back->setColor(kWhite);
    row->addWidget(back);
    row->addSpacing(8);
    m_position = new TextLabel(QString(), AppText::mono.withSize(14).withWeight(700));
    m_position->setColor(kWhite);
    row->addWidget(m_position, 0, Qt::AlignVCenter);
    m_of = new TextLabel(QString(), AppText::label.withSize(10));
    m_of->setColor(0x8affffff); // white at 54 %
    row->addWidget(m_of, 0, Qt::AlignVCenter);
    row->addStretch(1);
    m_details = new IconButton(Icons::info, QStringLiteral("Details"), [this] { showDetails(); });
    m_details->setColor(kWhite);
    row->addWidget(m_details);
    m_share = new IconButton(kShare, QStringLiteral("Share"), [this] { share(); });
    m_share->setColor(kWhite);
    row->addWidget(m_share);
    // The pager's starting page is set before the signal is connected, so the first text is set
    // here, once the pager and both labels exist.
    refreshTitle();
    // Arrow keys are handled in the pager, which gets them only while it has the focus.
    m_pager->setFocus();
}

AssetViewerScreen::~AssetViewerScreen() = default;

QString AssetViewerScreen::positionText() const
{
    return m_position->text();
}

QString AssetViewerScreen::ofText() const
{
    return m_of->text();
}

void AssetViewerScreen::refreshTitle()
{
    m_position->setText(QString::number(m_pager->current() + 1));
    m_of->setText(QStringLiteral("of %1").arg(m_assets->size()));
}

photolib::AssetPtr AssetViewerScreen::currentAsset() const
{
    const qsizetype i = m_pager->current();
    // An empty list still has a current index of 0, so the range check is what turns it into null.
    if (i < 0 || i >= m_assets->size())
        return nullptr;
    return m_assets->at(i);
}

void AssetViewerScreen::resizeEvent(QResizeEvent *)
{
    m_pager->setGeometry(rect());
    m_bar->setGeometry(0, 0, width(), kBarHeight);
    // Both children cover the top strip; the bar has to be the upper one to be seen and clicked.
    m_bar->raise();
}

void AssetViewerScreen::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

void AssetViewerScreen::showDetails()
{
    if (const photolib::AssetPtr asset = currentAsset())
        launch(detailsTask(*asset), kAssetViewerScreenTag);
}

void AssetViewerScreen::share()
{
    if (const photolib::AssetPtr asset = currentAsset())
        launch(shareTask(*asset), kAssetViewerScreenTag);
}

// The asset comes by value because the pointer in showDetails is gone once that method returns,
// while this coroutine may still be waiting. Without a library, or without an original file, the
// size stays 0 and the sheet opens without a size row.
QCoro::Task<> AssetViewerScreen::detailsTask(photolib::Asset asset)
{
    QPointer<AssetViewerScreen> self(this);
    std::shared_ptr<photolib::PhotoLibrary> library = m_deps.library;
    qint64 size = 0;
    if (library) {
        QCoro::Task<std::optional<QString>> reading = library->originalFile(asset.id);
        const std::optional<QString> original = co_await std::move(reading);
        if (original)
            size = QFileInfo(*original).size();
    }
    if (!self)
        co_return; // closed meanwhile: no sheet
    m_sheet = BottomSheet::open(this, new AssetDetails(asset, size), /*draggable=*/false);
}

// Prefers the original file and asks for the current one only when there is no original; with
// neither, nothing is shared.
QCoro::Task<> AssetViewerScreen::shareTask(photolib::Asset asset)
{
    QPointer<AssetViewerScreen> self(this);
    std::shared_ptr<photolib::PhotoLibrary> library = m_deps.library;
    ShareService *service = m_deps.share;
    if (!library || !service)
        co_return;
    QCoro::Task<std::optional<QString>> readingOriginal = library->originalFile(asset.id);
    std::optional<QString> file = co_await std::move(readingOriginal);
    if (!file) {
        QCoro::Task<std::optional<QString>> readingCurrent = library->currentFile(asset.id);
        file = co_await std::move(readingCurrent);
    }
    // Closing the screen while the file is being fetched also drops the share.
    if (!file || !self)
        co_return;
    QCoro::Task<bool> sharing = service->share(*file);
    co_await std::move(sharing);
}

} // namespace mv
