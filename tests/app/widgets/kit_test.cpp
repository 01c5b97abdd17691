#include "ui_fixture.h"

#include "app/ui/widgets/asset_thumb.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStringListModel>
#include <QTest>

#include <cmath>
#include <deque>

using namespace mv;
using namespace mv::test;

namespace {

class FakeSource : public ThumbnailSource {
public:
    struct Call {
        QString id;
        int size;
        std::function<void(QImage)> done;
        bool cancelled = false;
    };
    struct Req : ThumbnailRequest {
        std::shared_ptr<Call> call;
        void cancel() override { call->cancelled = true; }
    };
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &id, int size, std::function<void(QImage)> done) override
    {
        auto c = std::make_shared<Call>(Call{id, size, std::move(done)});
        calls.push_back(c);
        auto r = std::make_shared<Req>();
        r->call = c;
        return r;
    }
    // Answers the call for `id` unless it was cancelled.
    void answer(const QString &id, const QImage &img)
    {
        for (auto &c : calls)
            if (c->id == id && !c->cancelled && c->done)
                std::exchange(c->done, nullptr)(img);
    }
    int cancelled() const
    {
        int n = 0;
        for (auto &c : calls)
            n += c->cancelled;
        return n;
    }
    std::vector<std::shared_ptr<Call>> calls;
};

QImage solid(QColor c, int size = 280)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(c);
    return img;
}

void click(QWidget *w, QPoint at = {})
{
    const QPoint p = at.isNull() ? w->rect().center() : at;
    QTest::mouseClick(w, Qt::LeftButton, {}, p);
}

} // namespace

class Kit : public UiTest {};

TEST_F(Kit, MonoLabelColourPrecedence)
{
    QWidget root;
    AppTheme::dark(AppLook::paper).apply(&root);
    const AppPalette &p = AppPalette::paperDark;
    MonoLabel plain("x", &root), acc("x", &root), both("x", &root);
    acc.accent(true);
    both.accent(true).color(0xFF123456);
    EXPECT_EQ(plain.resolvedColor(), p.faint);
    EXPECT_EQ(acc.resolvedColor(), p.accent);
    EXPECT_EQ(both.resolvedColor(), 0xFF123456u); // a given colour wins over the accent
    EXPECT_EQ(plain.style().size, 11.5);
    EXPECT_EQ(MonoLabel("x").strong(true).size(9.5).style().weight, 600);
}

// A label keeps its laid-out text between paints: after each change its next paint is
// what a label made with the new settings paints, never the text it kept.
TEST_F(Kit, TextLabelPaintsItsLatestSettings)
{
    const QString name = QStringLiteral("Studio NAS in the cellar");
    struct Setup {
        QString text;
        TextStyle style = AppText::body;
        QSize size{220, 24};
        Qt::Alignment align = Qt::AlignLeft;
        int maxLines = 1;
        double scale = 1;
    };
    const struct {
        const char *change;
        Setup after;
    } cases[] = {
        {"text", {QStringLiteral("Cloud storage")}},
        {"narrower, cut", {name, AppText::body, {90, 24}}},
        {"aligned right", {name, AppText::body, {220, 24}, Qt::AlignRight}},
        {"style", {name, AppText::title}},
        {"two lines", {name, AppText::body, {110, 44}, Qt::AlignLeft, 2}},
        {"text scale", {name, AppText::body, {220, 24}, Qt::AlignLeft, 1, 1.25}},
    };
    QWidget root;
    root.resize(400, 200);
    AppTheme::dark(AppLook::darkroom).apply(&root);
    root.show();
    auto apply = [](TextLabel &l, const Setup &s) {
        setTextScale(s.scale);
        l.setText(s.text);
        l.setStyle(s.style);
        l.setAlign(s.align);
        l.setMaxLines(s.maxLines);
        l.setFixedSize(s.size);
        QApplication::processEvents();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        TextLabel kept(name, AppText::body, &AppPalette::text, &root);
        apply(kept, Setup{name});
        const QImage before = grab(kept); // lays the text out and keeps it
        apply(kept, c.after);
        const QImage shown = grab(kept);
        TextLabel made(c.after.text, c.after.style, &AppPalette::text, &root);
        apply(made, c.after);
        EXPECT_EQ(shown, grab(made));
        EXPECT_NE(shown, before);
        setTextScale(1);
    }
}

TEST_F(Kit, CardStatesAndSettingTileEnds)
{
    QWidget root;
    AppTheme::light(AppLook::graphite).apply(&root);
    const AppPalette &p = AppPalette::graphiteLight;
    struct Row {
        bool raised, selected;
        QColor fill, border;
    } rows[] = {
        {false, false, argb(p.surface), argb(p.divider)},
        {true, false, argb(p.highest), argb(p.outline)},
        {false, true, argb(p.accentTint), withAlpha(p.accent, 0.45)},
        {true, true, argb(p.accentTint), withAlpha(p.accent, 0.45)}, // selected wins
    };
    for (const Row &r : rows) {
        AppCard card(nullptr, std::nullopt, {}, r.raised, r.selected, &root);
        EXPECT_EQ(card.fillColor(), r.fill) << r.raised << r.selected;
        EXPECT_EQ(card.borderColor(), r.border) << r.raised << r.selected;
    }

    auto noop = [] {};
    SettingTile trailingAndValue(Icons::settings, "T", {}, QString("v"), new QWidget, noop, false, &root);
    EXPECT_TRUE(trailingAndValue.showsTrailing());
    EXPECT_FALSE(trailingAndValue.showsValue());
    EXPECT_FALSE(trailingAndValue.showsChevron());
    SettingTile valueNoTap(Icons::settings, "T", {}, QString("v"), nullptr, {}, false, &root);
    EXPECT_TRUE(valueNoTap.showsValue());
    EXPECT_FALSE(valueNoTap.showsChevron());
    SettingTile valueTap(Icons::settings, "T", {}, QString("v"), nullptr, noop, false, &root);
    EXPECT_TRUE(valueTap.showsValue());
    EXPECT_TRUE(valueTap.showsChevron());
    SettingTile tapOnly(Icons::settings, "T", {}, std::nullopt, nullptr, noop, false, &root);
    EXPECT_TRUE(tapOnly.showsChevron());
    EXPECT_FALSE(tapOnly.showsValue());
}

TEST_F(Kit, AppCardBlendsToItsNewState)
{
    QWidget root;
    AppTheme::dark(AppLook::darkroom).apply(&root);
    root.resize(200, 100);
    AppCard card(nullptr, std::nullopt, {}, false, false, &root);
    card.setGeometry(0, 0, 200, 100);
    root.show();
    card.setSelected(true);
    advance(70);
    const QColor mid = grab(card).pixelColor(100, 50);
    advance(100);
    const QColor end = grab(card).pixelColor(100, 50);
    EXPECT_NE(mid, end); // half way through the 140 ms blend
    advance(500);
    EXPECT_EQ(grab(card).pixelColor(100, 50), end); // settled
    EXPECT_EQ(clock.frameRequests(), 0);          // and asking for no frames
}

// A state set while the card is hidden is the state drawn when it is shown, at once:
// there is nothing on screen to blend from, and no frames would come to finish a blend.
TEST_F(Kit, AppCardSelectedWhileHiddenShowsSelectedAtOnce)
{
    QWidget root;
    AppTheme::dark(AppLook::darkroom).apply(&root);
    root.resize(200, 100);
    AppCard card(nullptr, std::nullopt, {}, false, false, &root);
    card.setGeometry(0, 0, 200, 100);
    card.hide();
    root.show();
    card.setSelected(true);
    card.show();
    const QColor shown = grab(root).pixelColor(100, 50);
    advance(500);
    EXPECT_EQ(grab(root).pixelColor(100, 50), shown) << "the selected face from the first frame";
    EXPECT_NE(shown, argb(AppPalette::darkroomDark.surface));
    EXPECT_EQ(clock.frameRequests(), 0);
}

TEST_F(Kit, AssetThumbVideoSentThenSelected)
{
    FakeSource source;
    ThumbnailCache cache;
    cache.setSource(&source);
    QWidget root;
    AppTheme::dark(AppLook::darkroom).apply(&root);
    const AppPalette &p = AppPalette::darkroomDark;
    root.resize(120, 120);
    ThumbAsset video{"v1", true, 61'000'000, 0};
    AssetThumb tile(video, false, false, true, {}, {}, &cache, &root);
    tile.setGeometry(0, 0, 120, 120);
    root.show();
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0]->size, 280);
    source.answer("v1", solid(Qt::white));
    EXPECT_TRUE(tile.hasImage());

    QImage img = grab(tile);
    // The thumbnail covers the tile; one gradient darkens the bottom edge only.
    EXPECT_COLOR(img, 60, 30, QColor(Qt::white));
    const QColor bottom = img.pixelColor(60, 118), above = img.pixelColor(60, 82);
    EXPECT_LT(bottom.lightness(), above.lightness());
    EXPECT_GT(bottom.lightness(), 255 - 0x99 - 10);
    EXPECT_COLOR(img, 60, 78, QColor(Qt::white)); // nothing above 40 px from the bottom
    // Duration at the bottom left ("1:01", white over the gradient) and the tick at the bottom right.
    int whiteText = 0, accentTick = 0;
    for (int y = 96; y < 114; ++y) {
        for (int x = 6; x < 50; ++x)
            whiteText += img.pixelColor(x, y).lightness() > 235 && y > 100;
        for (int x = 98; x < 114; ++x)
            accentTick += near(img.pixelColor(x, y), argb(p.accent), 40);
    }
    EXPECT_GT(whiteText, 10);
    EXPECT_GT(accentTick, 8);

    tile.setFlags(true, true, true);
    advance(200);
    img = grab(tile);
    accentTick = 0;
    for (int y = 98; y < 114; ++y)
        for (int x = 98; x < 114; ++x)
            accentTick += near(img.pixelColor(x, y), argb(p.accent), 40);
    EXPECT_EQ(accentTick, 0); // the tick goes once selected
    // Overlay of accent at 0.16 over white, and the 2.5 px accent border.
    const QColor overlay = img.pixelColor(60, 30);
    EXPECT_LT(overlay.blue(), 230);
    EXPECT_COLOR(img, 0, 60, argb(p.accent));
    EXPECT_COLOR(img, 1, 60, argb(p.accent));
    // The selection circle top right is filled with the accent.
    EXPECT_COLOR(img, 120 - 6 - 10, 6 + 3, argb(p.accent));
}

TEST_F(Kit, AssetThumbFailingSourceStillTaps)
{
    FakeSource source;
    ThumbnailCache cache;
    cache.setSource(&source);
    QWidget root;
    root.resize(100, 100);
    int taps = 0, longPresses = 0;
    AssetThumb tile(ThumbAsset{"a"}, false, false, false, [&] { ++taps; }, [&] { ++longPresses; }, &cache, &root);
    tile.setGeometry(0, 0, 100, 100);
    root.show();
    source.answer("a", QImage());
    EXPECT_TRUE(tile.broken());
    const QImage img = grab(tile);
    int faint = 0;
    for (int y = 40; y < 60; ++y)
        for (int x = 40; x < 60; ++x)
            faint += near(img.pixelColor(x, y), argb(AppPalette::darkroomDark.faint), 30);
    EXPECT_GT(faint, 5); // the broken-image icon
    click(&tile);
    EXPECT_EQ(taps, 1);
    QTest::mousePress(&tile, Qt::LeftButton, {}, QPoint(50, 50));
    advance(600);
    QTest::mouseRelease(&tile, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(longPresses, 1);
    EXPECT_EQ(taps, 1); // a long press is not also a tap
}

TEST_F(Kit, ThumbnailCacheStaysBoundedAndCancels)
{
    FakeSource source;
    // 280 × 280 × 4 bytes ≈ 306 KB each; 5,000 would be 1.5 GB unbounded.
    ThumbnailCache cache(64LL * 1024 * 1024);
    cache.setSource(&source);
    QWidget root;
    root.resize(100, 100);
    root.show();
    std::deque<std::unique_ptr<AssetThumb>> tiles;
    const QImage img = solid(Qt::gray);
    std::int64_t peak = 0;
    for (int i = 0; i < 5000; ++i) {
        const QString id = QString::number(i);
        tiles.push_back(std::make_unique<AssetThumb>(ThumbAsset{id}, false, false, false, nullptr, nullptr, &cache, &root));
        tiles.back()->show();
        // Like a scrolling grid: 60 tiles alive; the one that scrolled away is removed before its image came.
        if (tiles.size() > 60)
            tiles.pop_front();
        if (i % 2 == 0)
            source.answer(id, img);
        peak = std::max(peak, cache.bytes());
    }
    EXPECT_LE(peak, cache.capacity());
    EXPECT_GT(cache.count(), 100);
    // Every odd asset whose tile went away was cancelled at the source.
    EXPECT_EQ(source.cancelled(), 2500 - 30);
    EXPECT_EQ(cache.pendingRequests(), 30);
    tiles.clear();
    EXPECT_EQ(cache.pendingRequests(), 0);
}

TEST_F(Kit, LateImageForAnotherAssetIsDropped)
{
    FakeSource source;
    ThumbnailCache cache;
    cache.setSource(&source);
    QWidget root;
    AssetThumb tile(ThumbAsset{"old"}, false, false, false, {}, {}, &cache, &root);
    root.show();
    tile.setAsset(ThumbAsset{"new"});
    EXPECT_TRUE(source.calls[0]->cancelled);
    source.calls[0]->done(solid(Qt::red)); // arrives anyway
    EXPECT_FALSE(tile.hasImage());
    source.answer("new", solid(Qt::blue));
    EXPECT_TRUE(tile.hasImage());
    // Two tiles of one asset share a request.
    AssetThumb a(ThumbAsset{"shared"}, false, false, false, {}, {}, &cache, &root);
    AssetThumb b(ThumbAsset{"shared"}, false, false, false, {}, {}, &cache, &root);
    a.show();
    b.show();
    EXPECT_EQ(source.calls.size(), 3u);
    source.answer("shared", solid(Qt::green));
    EXPECT_TRUE(a.hasImage());
    EXPECT_TRUE(b.hasImage());
}

namespace {
QImage logoAt(AppLogo &logo)
{
    QImage img(1024, 1024, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    logo.render(&img, QPoint(), QRegion(), QWidget::DrawChildren); // no window background
    return img;
}
} // namespace

TEST_F(Kit, LogoProbesAtRest)
{
    const QColor color(0x20, 0x40, 0x60), accent(0xF5, 0xA5, 0x24);
    AppLogo logo(1024, color.rgba(), accent.rgba(), false, false);
    logo.resize(1024, 1024);
    const QImage img = logoAt(logo);
    EXPECT_COLOR(img, 170, 650, color); // frame's left side
    EXPECT_COLOR(img, 292, 577, color); // sun centre
    EXPECT_EQ(img.pixelColor(292, 577 - 38).alpha(), 255);
    EXPECT_EQ(img.pixelColor(292, 577 - 44).alpha(), 0); // radius 40 at rest
    const double k = std::sqrt(0.5);
    const QColor inner = img.pixelColor(int(550 + 120 * k), int(460 - 120 * k));
    const QColor outer = img.pixelColor(int(550 + 344 * k), int(460 - 344 * k));
    EXPECT_NEAR(inner.alphaF(), 1.0, 0.02);
    EXPECT_NEAR(outer.alphaF(), 0.26, 0.02);
    EXPECT_TRUE(near(QColor(outer.rgb()), accent)); // premultiplied rounding at low alpha
}

TEST_F(Kit, LogoAnimatesOnTheClockAndKeepsPhase)
{
    QWidget root;
    AppLogo logo(1024, 0xFF000000, 0xFFFF0000, true, false, &root);
    logo.resize(1024, 1024);
    root.show();
    ASSERT_TRUE(logo.t());
    advance(1800); // half of 3600
    EXPECT_NEAR(*logo.t(), 0.5, 1e-9);
    EXPECT_NEAR(motion::logoSunRadius(logo.t()), 45.6, 1e-9);
    QImage img = logoAt(logo);
    EXPECT_EQ(img.pixelColor(292, 577 - 44).alpha(), 255); // the sun has grown past 44
    EXPECT_EQ(img.pixelColor(292, 577 - 47).alpha(), 0);

    // Fast → slow and back keeps the phase.
    logo.setFast(true);
    EXPECT_NEAR(*logo.t(), 0.5, 1e-9);
    advance(700); // half a fast turn
    EXPECT_NEAR(*logo.t(), 0.0, 1e-9);
    advance(350);
    EXPECT_NEAR(*logo.t(), 0.25, 1e-9);
    logo.setFast(false);
    EXPECT_NEAR(*logo.t(), 0.25, 1e-9);
    advance(900);
    EXPECT_NEAR(*logo.t(), 0.5, 1e-9);

    // Hidden: no frames, phase kept.
    logo.hide();
    EXPECT_EQ(clock.frameRequests(), 0);
    advance(1000);
    logo.show();
    EXPECT_NEAR(*logo.t(), 0.5, 1e-9);

    // Off: the rest pose.
    logo.setAnimate(false);
    EXPECT_FALSE(logo.t());
    EXPECT_FALSE(logo.running());
    EXPECT_EQ(clock.frameRequests(), 0);
    img = logoAt(logo);
    EXPECT_EQ(img.pixelColor(292, 577 - 44).alpha(), 0);
    const double k = std::sqrt(0.5);
    EXPECT_NEAR(img.pixelColor(int(550 + 232 * k), int(460 - 232 * k)).alphaF(), 0.58, 0.02);
    logo.setAnimate(true);
    EXPECT_NEAR(*logo.t(), 0.0, 1e-9); // starts again from 0
}

// A turning logo repaints only the parts whose pose changed (a resting wave is left
// alone): frame after frame what the window holds equals a whole redraw, at the sizes in
// use, slow and fast, and a frame's paint is smaller than the moving part's box.
TEST_F(Kit, LogoFramesRepaintOnlyChangedPartsAndEqualAWholeRedraw)
{
    for (const double size : {32.0, 52.0, 80.0})
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(size).arg(fast ? "fast" : "slow").toStdString());
            QWidget root;
            AppTheme::dark(AppLook::darkroom).apply(&root);
            root.resize(120, 120);
            auto *logo = new AppLogo(size, std::nullopt, std::nullopt, true, fast, &root);
            logo->setGeometry(13, 17, static_cast<int>(size), static_cast<int>(size));
            root.show();
            QApplication::processEvents();
            struct Areas : QObject {
                QList<QRect> painted;
                bool eventFilter(QObject *, QEvent *e) override
                {
                    if (e->type() == QEvent::Paint)
                        painted << static_cast<QPaintEvent *>(e)->region().boundingRect();
                    return false;
                }
            } areas;
            logo->installEventFilter(&areas);
            int compared = 0, smaller = 0;
            for (int frame = 0; frame < 230; ++frame) {
                areas.painted.clear();
                advance(16);
                QApplication::processEvents();
                if (areas.painted.isEmpty())
                    continue;
                for (const QRect &r : areas.painted)
                    smaller += r.width() * r.height() < logo->movingRect().width() * logo->movingRect().height();
                const QImage held =
                    root.screen()->grabWindow(root.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
                ASSERT_TRUE(held == grab(root)) << "frame " << frame;
                ++compared;
            }
            logo->removeEventFilter(&areas);
            EXPECT_GT(compared, 20);
            EXPECT_GT(smaller, 5);
        }
}

TEST_F(Kit, DescribeAndDuration)
{
    EXPECT_EQ(AssetThumb::durationText(59'900'000), "0:59");
    EXPECT_EQ(describeSelection(1, 0), "1 item");
}

TEST_F(Kit, EmptyStateReplaysOnANewTitleOnly)
{
    QWidget root;
    root.resize(400, 500);
    auto *e = new EmptyState(Icons::inbox, "Nothing to send", "Body <b>text</b>", nullptr, "ALL CAUGHT UP", &root);
    e->setGeometry(root.rect());
    root.show();
    advance(300);
    EXPECT_EQ(e->reveal()->state(), Reveal::State::done);
    e->setTitle("Nothing to send");
    EXPECT_EQ(e->reveal()->state(), Reveal::State::done);
    e->setTitle("All sent");
    EXPECT_EQ(e->reveal()->state(), Reveal::State::running);
}

TEST_F(Kit, EmptyStateIsCentredWithAMutedTile)
{
    const AppPalette &p = AppPalette::paperLight;
    for (const QSize size : {QSize(900, 600), QSize(320, 640)}) {
        SCOPED_TRACE(size.width());
        QWidget root;
        root.resize(size);
        AppTheme::light(AppLook::paper).apply(&root);
        auto *e = new EmptyState(Icons::inbox, "Nothing to send",
                                 "New photos show up here as soon as they land in the library.", nullptr,
                                 "ALL CAUGHT UP", &root);
        e->setGeometry(root.rect());
        root.show();
        advance(400);
        QApplication::processEvents();
        const QRect column(e->reveal()->mapTo(&root, QPoint(0, 0)), e->reveal()->size());
        // In the middle of the view, and never wider than it less the inset of 28.
        EXPECT_NEAR(column.center().x(), size.width() / 2, 1);
        EXPECT_NEAR(column.center().y(), size.height() / 2, 1);
        EXPECT_GE(column.left(), 28);
        EXPECT_LE(column.right(), size.width() - 28);
        if (size.width() > 800) {
            EXPECT_LT(column.width(), size.width() / 2); // short texts: a narrow column, not the full width
        }

        // The tile is the kit's tile tinted `muted`: its fill is muted at 0.12 over the page.
        auto *tile = e->findChild<IconTile *>();
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->sizeHint(), QSize(52, 52));
        const QImage img = grab(root);
        const QPoint inside = tile->mapTo(&root, QPoint(6, 26));
        EXPECT_COLOR(img, inside.x(), inside.y(), blend(argb(p.background), argb(p.muted), 0.12));
    }
}

// A list whose header scrolls with it settles: rows that fit alone but not under the
// header (the list's own range 0, the whole one not) and a header whose height
// follows its width once made the scroll bar come and go on every layout, without
// end. The bar's strip is kept; with nothing to scroll nothing is drawn in it.
TEST_F(Kit, HeadedListSettlesWhateverTheHeaderAndRowsAsk)
{
    struct Case {
        const char *name;
        int rows;
        double headerShown; // the share of the header's height that fits under the rows
        bool scrolls;
    };
    for (const Case &k : {Case{"fits alone, not with the header", 5, 0.5, true},
                          Case{"fits with the header", 2, 2, false}, Case{"long", 60, 1, true}}) {
        SCOPED_TRACE(k.name);
        QWidget root;
        AppTheme::light(AppLook::paper).apply(&root);
        root.resize(300, 200);
        auto *list = new HeadedList(&root);
        list->setGeometry(root.rect());
        list->setFrameShape(QFrame::NoFrame);
        list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setResizeMode(QListView::Adjust);
        list->setUniformItemSizes(true);
        QStringList names;
        for (int i = 0; i < k.rows; ++i)
            names << QStringLiteral("Row %1").arg(i);
        QStringListModel model(names);
        list->setModel(&model);
        // Wider, it wraps on fewer lines: its height follows the width.
        auto *header = new QLabel(QStringLiteral("A header of many words that wraps over more lines the narrower "
                                                 "the list is, so its height follows the width it is given"));
        header->setWordWrap(true);
        list->setHeader(header);
        root.show();
        settle();
        const int rowsHeight = k.rows * list->sizeHintForRow(0);
        root.resize(300, std::min(400, rowsHeight + static_cast<int>(list->headerHeight() * k.headerShown)));
        list->setGeometry(root.rect());
        settle();

        int resizes = 0;
        struct Counter : QObject {
            int *n;
            explicit Counter(int *n) : n(n) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                *n += e->type() == QEvent::Resize;
                return false;
            }
        } counter(&resizes);
        list->viewport()->installEventFilter(&counter);
        for (int i = 0; i < 30; ++i)
            QApplication::processEvents();
        EXPECT_EQ(resizes, 0) << "the viewport keeps changing size";
        EXPECT_EQ(list->viewport()->width(), list->width() - list->verticalScrollBar()->width());

        EXPECT_EQ(list->verticalScrollBar()->maximum(),
                  std::max(0, rowsHeight + list->headerHeight() - list->viewport()->height()));
        EXPECT_EQ(list->verticalScrollBar()->maximum() > 0, k.scrolls);

        // The thumb is drawn only when there is something to scroll.
        const QImage img = grab(root);
        const QColor thumb = argb(AppColors::of(list).outline);
        int thumbPixels = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = img.width() - 3; x < img.width(); ++x)
                thumbPixels += near(img.pixelColor(x, y), thumb, 10);
        if (k.scrolls)
            EXPECT_GT(thumbPixels, 20);
        else
            EXPECT_EQ(thumbPixels, 0);
    }
}
