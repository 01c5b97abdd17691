/*
 * Builds one scrolling page of sample widgets in a given look and brightness, with made-up texts
 * and thumbnails painted on the spot. The GalleryPage constructor does nearly all the work: it
 * stacks titled sections in one column, then wraps the column and hands it to the scroll area.
 * Library tiles get their pictures through the page's own cache, which asks SampleThumbnailSource.
 * Widgets that move by themselves are gathered in m_moving during construction, so that
 * setMovingViewsVisible() can hide or show them together. The tiles depend on the page's cache, so
 * the destructor takes the widgets down before the members go.
 */
#include "app/ui/widgets/gallery.h"

#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QGridLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QProgressBar>
#include <QRadioButton>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

namespace mv {

namespace {

// The ticket for a request that is already answered when the caller receives it, which is why
// cancel() has nothing to stop.
class SampleRequest : public ThumbnailRequest {
public:
    void cancel() override {}
};

// Adds a header and an empty body under it to `page`, and returns the body. The body comes back
// without a layout: the caller installs one, as hrow() does or by making a layout with the body as
// its parent.
QWidget *section(QVBoxLayout *page, const QString &title, const QString &note = {})
{
    page->addWidget(new SectionHeader(title, note));
    auto *body = new QWidget;
    page->addWidget(body);
    return body;
}

// Makes the row and installs it as `owner`'s layout in one step, so `owner` must not have a layout
// yet: Qt refuses a second one. The margins here give a section its inset, since the page's own
// layout has none at the sides.
QHBoxLayout *hrow(QWidget *owner, int spacing = 12)
{
    auto *l = new QHBoxLayout(owner);
    l->setContentsMargins(20, 14, 20, 14);
    l->setSpacing(spacing);
    return l;
}

} // namespace

// Answers at once: `done` runs inside this call, before the ticket is returned, so a callback must
// not count on having the ticket. The picture depends on the id and the size alone, so a tile
// looks the same each time it is asked for.
std::shared_ptr<ThumbnailRequest> SampleThumbnailSource::requestThumbnail(const QString &assetId, int size,
                                                                          std::function<void(QImage)> done)
{
    // Ids starting with "broken" get a null image, the way to show a tile whose picture can't be
    // had. A ticket is still returned, so the caller has no null pointer to deal with.
    if (assetId.startsWith(QLatin1String("broken"))) {
        done(QImage());
        return std::make_shared<SampleRequest>();
    }
    // A new QImage of a given size holds uninitialised pixels. The gradient below fills the whole
    // square with opaque colour, so none of them shows through.
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // Two hues are drawn from one hash. With h = 1000 the top left corner gets hue 1000 % 360 =
    // 280 and the bottom right 1000 / 7 = 142; the division keeps the second hue from simply
    // following the first.
    const uint h = qHash(assetId);
    QPainter p(&img);
    QLinearGradient g(0, 0, size, size);
    g.setColorAt(0, QColor::fromHsv(int(h % 360), 120, 200));
    g.setColorAt(1, QColor::fromHsv(int((h / 7) % 360), 160, 90));
    p.fillRect(img.rect(), g);
    // A horizon and a sun, so tiles read as photos.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 240, 200, 170));
    // Shapes are placed as fractions of the side, so they keep their proportions at each size. At
    // 120 px the sun's centre is (84, 36) with radius 10.8, and the ground runs from 81.6 down to
    // the bottom edge, as 0.68 + 0.32 = 1.
    p.drawEllipse(QPointF(size * 0.7, size * 0.3), size * 0.09, size * 0.09);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawRect(QRectF(0, size * 0.68, size, size * 0.32));
    // Painting is ended before the image is handed out, so the callback gets a finished picture
    // with no painter still open on it.
    p.end();
    done(img);
    return std::make_shared<SampleRequest>();
}

GalleryPage::GalleryPage(Brightness brightness, AppLook look, QWidget *parent) : QWidget(parent)
{
    // Set first, so the cache already has its source when the tiles further down are made with it.
    m_cache.setSource(&m_source);
    // Colours passed as argb(pal...) below are worked out once, here in the constructor. Showing
    // another look or brightness therefore takes a new page.
    const AppPalette &pal = AppPalette::of(look, brightness);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(m_scroll);

    m_content = new Backdrop;
    m_content->setObjectName(QStringLiteral("galleryContent"));
    auto *page = new QVBoxLayout(m_content);
    page->setContentsMargins(0, 0, 0, 24);
    page->setSpacing(0);

    // Header: the logo, the type scale.
    {
        auto *head = new QWidget;
        auto *l = hrow(head, 16);
        auto *logo = new AppLogo(72, std::nullopt, std::nullopt, true, false);
        // Views that move by themselves are noted in m_moving as they are made. The second logo,
        // made with other flags, is left out.
        m_moving << logo;
        l->addWidget(logo);
        l->addWidget(new AppLogo(72, pal.text, std::nullopt, false, false));
        auto *col = new QVBoxLayout;
        col->addWidget(new TextLabel(QStringLiteral("Murnavelle gallery"), AppText::display));
        auto *sub = new MonoLabel(lookLabel(look).toUpper() + QStringLiteral(" · ") +
                                  (brightness == Brightness::dark ? QStringLiteral("DARK") : QStringLiteral("LIGHT")));
        sub->accent(true);
        col->addWidget(sub);
        l->addLayout(col, 1);
        page->addWidget(head);
    }
    {
        auto *body = section(page, QStringLiteral("TYPE"), QStringLiteral("eleven shared styles"));
        auto *grid = new QGridLayout(body);
        grid->setContentsMargins(20, 14, 20, 14);
        // Each entry fills one grid row: the style's name in column 0, a sample set in it in
        // column 1. The section's note says "eleven" in plain text, so adding or removing a style
        // means changing the note too.
        const std::pair<const char *, TextStyle> styles[] = {
            {"display", AppText::display}, {"headline", AppText::headline}, {"title", AppText::title},
            {"rowTitle", AppText::rowTitle}, {"button", AppText::button},   {"body", AppText::body},
            {"small", AppText::small},       {"label", AppText::label},     {"labelStrong", AppText::labelStrong},
            {"mono", AppText::mono},         {"monoLarge", AppText::monoLarge}};
        int r = 0;
        for (const auto &[name, style] : styles) {
            grid->addWidget(new MonoLabel(QString::fromLatin1(name)), r, 0);
            grid->addWidget(new TextLabel(QStringLiteral("Every copy arrived intact 0123"), style), r, 1);
            ++r;
        }
        grid->setColumnStretch(1, 1);
    }
    {
        auto *body = section(page, QStringLiteral("LOOKS"));
        auto *l = hrow(body);
        // Each swatch is drawn from its own look's palette at the page's brightness, while the
        // accent passed along is the page's. Only the swatch of the page's look gets true for `lk
        // == look`. The empty callbacks here and below make a widget tappable without doing
        // anything.
        for (AppLook lk : kAllLooks)
            l->addWidget(new LookSwatch(lk, AppPalette::of(lk, brightness), lk == look, argb(pal.accent), [] {}));
    }
    {
        auto *body = section(page, QStringLiteral("CARDS AND ROWS"), QStringLiteral("3 destinations"));
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(20, 14, 20, 14);
        col->setSpacing(12);
        auto *rows = new QWidget;
        auto *rl = new QVBoxLayout(rows);
        rl->setContentsMargins(0, 0, 0, 0);
        rl->setSpacing(0);
        auto *meta = new QWidget;
        auto *ml = new QHBoxLayout(meta);
        ml->setContentsMargins(0, 0, 0, 0);
        ml->setSpacing(6);
        ml->addWidget(new StatusPill(QStringLiteral("LIVE"), argb(pal.success), std::nullopt, true));
        ml->addWidget(new StatusPill(QStringLiteral("PAUSED"), argb(pal.warning), Icons::schedule));
        ml->addStretch(1);
        rl->addWidget(new AppRow(new IconTile(Icons::cloudUpload, pal.accent, 40), QStringLiteral("Studio NAS"),
                                 QStringLiteral("sftp://studio.local/photos"), meta, new RowChevron, [] {}));
        rl->addWidget(new AppRow(new IconTile(Icons::folder, std::nullopt, 40), QStringLiteral("Backup drive"),
                                 QStringLiteral("/media/backup/Pictures"), nullptr,
                                 new MonoValue(QStringLiteral("1.2 TB"), pal.muted), [] {}, true));
        col->addWidget(new AppCard(rows, QMargins(0, 4, 0, 4)));
        auto *cards = new QHBoxLayout;
        cards->setSpacing(12);
        cards->addWidget(new AppCard(new StatBlock(QStringLiteral("SENT TODAY"), QStringLiteral("1,284"))));
        cards->addWidget(new AppCard(new StatBlock(QStringLiteral("VERIFIED"), QStringLiteral("100%"), pal.success), std::nullopt, [] {}, true));
        cards->addWidget(new AppCard(new StatBlock(QStringLiteral("QUEUE"), QStringLiteral("12 files"), pal.accent), std::nullopt, [] {}, false, true));
        col->addLayout(cards);
        auto *marks = new QHBoxLayout;
        marks->setSpacing(12);
        marks->addWidget(new StatusDot(argb(pal.success), 8, true));
        marks->addWidget(new StatusDot(argb(pal.danger), 8));
        marks->addWidget(new StatusPill(QStringLiteral("FAILED"), argb(pal.danger), Icons::close));
        // The tags are part of the sample: a label that read its text as rich text would show bold
        // words here instead of the tags themselves.
        auto *ml2 = new MonoLabel(QStringLiteral("<b>not bold</b>"));
        marks->addWidget(ml2);
        marks->addWidget(new MonoValue(QStringLiteral("b3:4f1a…9c"), std::nullopt, 12.5));
        marks->addStretch(1);
        col->addLayout(marks);
        col->addWidget(new CardHeader(QStringLiteral("DANGER ZONE")));
    }
    {
        auto *body = section(page, QStringLiteral("SETTINGS"));
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        col->addWidget(new SettingTile(Icons::photoLibrary, QStringLiteral("Photo quality"),
                                       QStringLiteral("Originals keep every pixel"), QStringLiteral("Original"),
                                       nullptr, [] {}));
        auto *sw = new SettingSwitch(Icons::wifi, QStringLiteral("Wi-Fi only"), QStringLiteral("Pause on mobile data"),
                                     true, nullptr);
        col->addWidget(sw);
        col->addWidget(new SettingTile(Icons::deleteIcon, QStringLiteral("Delete all destinations"), {}, std::nullopt,
                                       nullptr, [] {}, true));
        col->addWidget(new SettingNote(QStringLiteral(
            "Every rule is also checked the moment you open Murnavelle, so nothing is lost — only delayed.")));
    }
    {
        // The count of 2 is written by hand to agree with the two tiles below that have `selected`
        // set, img-3 and vid-6. Keep them in step.
        auto *body = section(page, QStringLiteral("LIBRARY"), describeSelection(2, 5'400'000));
        auto *grid = new QGridLayout(body);
        grid->setContentsMargins(20, 14, 20, 14);
        grid->setSpacing(3);
        // The rows mix the three flags: none set, sent only, selected while selecting, and
        // selecting and sent but not selected. The id matters as well: "broken-5" takes the null
        // image branch of SampleThumbnailSource.
        const struct {
            ThumbAsset asset;
            bool selected, selecting, sent;
        } tiles[] = {
            {{QStringLiteral("img-1")}, false, false, false},
            {{QStringLiteral("vid-2"), true, 61'000'000}, false, false, true},
            {{QStringLiteral("img-3")}, true, true, false},
            {{QStringLiteral("live-4"), false, 0, 8}, false, true, true},
            {{QStringLiteral("broken-5")}, false, false, false},
            {{QStringLiteral("vid-6"), true, 4'500'000'000}, true, true, false},
        };
        int i = 0;
        for (const auto &t : tiles) {
            // The tile is given a plain pointer to the page's cache, so it must not outlive the
            // page.
            auto *tile = new AssetThumb(t.asset, t.selected, t.selecting, t.sent, [] {}, [] {}, &m_cache);
            tile->setFixedSize(120, 120);
            grid->addWidget(tile, 0, i++);
        }
        // After six tiles `i` is 6, an empty column past the last tile. It takes all the spare
        // width, so the tiles stay together at the left with 3 px between them.
        grid->setColumnStretch(i, 1);
    }
    {
        auto *body = section(page, QStringLiteral("MOTION"));
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(20, 14, 20, 14);
        col->setSpacing(12);
        auto *l = new QHBoxLayout;
        l->setSpacing(16);
        l->addWidget(new CountUp(QStringLiteral("1284"), AppText::monoLarge));
        l->addWidget(new CountUp(QStringLiteral("12 files"), AppText::monoLarge));
        auto *live = new LiveDot(true, argb(pal.success), argb(pal.faint), argb(pal.background), 8);
        // Only the dot that is on counts as moving; the one made with false beside it is left
        // alone, in line with the on() test at the end of the constructor.
        m_moving << live;
        l->addWidget(live);
        l->addWidget(new LiveDot(false, argb(pal.success), argb(pal.faint), argb(pal.background), 8));
        auto *floating = new Floating(new IconTile(Icons::camera, pal.accent, 40));
        m_moving << floating;
        l->addWidget(floating);
        auto *nudge = new Nudge(new RowChevron);
        m_moving << nudge;
        l->addWidget(nudge);
        l->addWidget(new HoverLift(new Chip(QStringLiteral("Hover me"))));
        l->addWidget(new PressScale(new Chip(QStringLiteral("Press me"), false, [] {})));
        l->addStretch(1);
        col->addLayout(l);
        auto *rows = new QWidget;
        auto *rl = new QVBoxLayout(rows);
        rl->setContentsMargins(0, 0, 0, 0);
        QList<QWidget *> items;
        for (const char *t : {"Scanning DCIM", "Hashing 312 files", "Verified on Studio NAS"})
            items << new TextLabel(QString::fromUtf8(t), AppText::body, &AppPalette::muted);
        // The Reveal wrappers go into the layout, not the labels themselves. The whole block is
        // then wrapped in one more Reveal, so each line sits inside two.
        for (Reveal *r : Stagger::list(items, 1))
            rl->addWidget(r);
        col->addWidget(new Reveal(rows, {}, std::chrono::milliseconds(240), 6));

        auto *stage = new QWidget;
        stage->setFixedHeight(180);
        // The glows fill the card, under the parallax layers in the same cell.
        auto *aurora = new Aurora({argb(pal.accent), argb(pal.success), argb(pal.warning)}, 0.07);
        aurora->setObjectName(QStringLiteral("galleryAurora"));
        m_moving << aurora;
        auto *layerContent = new QWidget;
        auto *ll = new QHBoxLayout(layerContent);
        ll->addStretch(1);
        ll->addWidget(new AppLogo(96, pal.text, std::nullopt, false, false));
        ll->addStretch(1);
        auto *layers = new QWidget;
        auto *lay2 = new QVBoxLayout(layers);
        lay2->setContentsMargins(0, 0, 0, 0);
        lay2->addWidget(new ParallaxLayer(layerContent, 1));
        auto *par = new Parallax(layers);
        auto *sl = new QGridLayout(stage);
        sl->setContentsMargins(0, 0, 0, 0);
        // Both widgets share cell (0, 0), so they get the same area and overlap. lower() orders
        // siblings, so it comes after these calls, which make `stage` the parent of both.
        sl->addWidget(aurora, 0, 0);
        sl->addWidget(par, 0, 0);
        aurora->lower();
        col->addWidget(new AppCard(stage, QMargins(0, 0, 0, 0)));
        auto *appear = new Appear;
        appear->setChild(new StatusPill(QStringLiteral("APPEARED"), argb(pal.accent)));
        // Left alignment keeps the pill at its own width; without it the column would stretch the
        // view across the card.
        col->addWidget(appear, 0, Qt::AlignLeft);
    }
    {
        auto *body = section(page, QStringLiteral("COMPONENTS"));
        auto *col = new QVBoxLayout(body);
        col->setContentsMargins(20, 14, 20, 14);
        col->setSpacing(12);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(new QPushButton(QStringLiteral("Send 12 items")));
        auto *outlined = new QPushButton(QStringLiteral("Test connection"));
        // A button's kind is a dynamic property, and the first button simply has none. FocusRing
        // reads it as well: "text" gives a base radius of 8, other values 12, so a ring standing
        // outside this outlined button has radius 12 + 2 + 2 = 16.
        outlined->setProperty("variant", QStringLiteral("outlined"));
        buttons->addWidget(outlined);
        auto *text = new QPushButton(QStringLiteral("Cancel"));
        text->setProperty("variant", QStringLiteral("text"));
        buttons->addWidget(text);
        auto *disabled = new QPushButton(QStringLiteral("Disabled"));
        disabled->setEnabled(false);
        buttons->addWidget(disabled);
        buttons->addStretch(1);
        col->addLayout(buttons);
        auto *controls = new QHBoxLayout;
        controls->setSpacing(16);
        controls->addWidget(new Switch(true));
        controls->addWidget(new Switch(false));
        // The last argument picks the segment by position: 2 is "Dark", 1 is "Light". It follows
        // the page's brightness, so "Auto" is never the one chosen.
        controls->addWidget(new SegmentedButton({QStringLiteral("Auto"), QStringLiteral("Light"), QStringLiteral("Dark")},
                                                brightness == Brightness::dark ? 2 : 1));
        controls->addWidget(new Badge(QStringLiteral("NEW")));
        controls->addWidget(new Badge(QStringLiteral("3")));
        controls->addStretch(1);
        col->addLayout(controls);
        // Qt's own widgets under the theme.
        auto *stockRow = new QHBoxLayout;
        stockRow->setSpacing(16);
        auto *checks = new QVBoxLayout;
        auto *check = new QCheckBox(QStringLiteral("Verify after copy"));
        check->setChecked(true);
        checks->addWidget(check);
        checks->addWidget(new QCheckBox(QStringLiteral("Keep EXIF")));
        stockRow->addLayout(checks);
        auto *radios = new QVBoxLayout;
        auto *original = new QRadioButton(QStringLiteral("Original"));
        original->setChecked(true);
        radios->addWidget(original);
        radios->addWidget(new QRadioButton(QStringLiteral("Compatible")));
        stockRow->addLayout(radios);
        auto *combo = new QComboBox;
        combo->addItems({QStringLiteral("Every hour"), QStringLiteral("Every day"), QStringLiteral("Never")});
        stockRow->addWidget(combo, 0, Qt::AlignTop);
        auto *plain = new QLineEdit;
        plain->setPlaceholderText(QStringLiteral("Plain field"));
        stockRow->addWidget(plain, 1, Qt::AlignTop);
        auto *list = new QScrollArea;
        list->setObjectName(QStringLiteral("galleryScrollList"));
        list->setFixedSize(160, 72);
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto *lines = new QWidget;
        auto *ll = new QVBoxLayout(lines);
        // The number is padded with zeros to four digits, giving IMG_0001.HEIC to IMG_0008.HEIC.
        for (int i = 1; i <= 8; ++i)
            ll->addWidget(new TextLabel(QStringLiteral("IMG_%1.HEIC").arg(i, 4, 10, QLatin1Char('0')), AppText::small,
                                        &AppPalette::muted));
        // Called once the layout is filled: this scroll area is not set to resize its widget, so
        // the size is taken from the content when it is handed over. Qt does not show content
        // whose layout is added later.
        list->setWidget(lines);
        stockRow->addWidget(list, 0, Qt::AlignTop);
        col->addLayout(stockRow);
        auto *chips = new QWidget;
        auto *flow = new FlowLayout(chips, 8, 8);
        flow->addWidget(new Chip(QStringLiteral("Photos"), true, [] {}));
        flow->addWidget(new Chip(QStringLiteral("Videos"), false, [] {}));
        flow->addWidget(new Chip(QStringLiteral("Screenshots"), false, [] {}, QStringLiteral("42")));
        flow->addWidget(new Chip(QStringLiteral("Live photos")));
        flow->addWidget(new Chip(QStringLiteral("Favourites")));
        col->addWidget(chips);
        auto *fields = new QHBoxLayout;
        fields->setSpacing(12);
        auto *f1 = new TextField(QStringLiteral("Host"), QStringLiteral("sftp.example.com"),
                                 QStringLiteral("Name or address of the server"));
        auto *f2 = new TextField(QStringLiteral("Port"), {}, QStringLiteral("Usually 22"));
        f2->setText(QStringLiteral("2222x"));
        // The error is set by hand to show the field's error state; nothing on this page checks
        // the text.
        f2->setError(QStringLiteral("A port is a number from 1 to 65535"));
        fields->addWidget(f1);
        fields->addWidget(f2);
        col->addLayout(fields);
        auto *progress = new QProgressBar;
        progress->setRange(0, 100);
        progress->setValue(62);
        progress->setTextVisible(false);
        col->addWidget(progress);
        auto *slider = new QSlider(Qt::Horizontal);
        // QSlider runs from 0 to 99 unless told otherwise, so 40 puts the handle about two fifths
        // along.
        slider->setValue(40);
        col->addWidget(slider);
        auto *empty = new EmptyState(Icons::inbox, QStringLiteral("Nothing to send"),
                                     QStringLiteral("New photos show up here as soon as they land in the library."),
                                     new QPushButton(QStringLiteral("Open library")), QStringLiteral("ALL CAUGHT UP"));
        empty->setMinimumHeight(360);
        col->addWidget(empty);
    }
    // Takes up spare height when the window is taller than the content, so the sections stay at
    // the top at their own heights.
    page->addStretch(1);

    auto *column = new ContentWidth(m_content, ContentWidths::list);
    // From here the scroll area owns the wrapper and, through it, everything on the page. The
    // destructor relies on that.
    m_scroll->setWidget(column);

    // Everything that moves by itself, the empty state's floating tile included.
    for (auto *w : m_content->findChildren<Floating *>())
        if (!m_moving.contains(w))
            m_moving << w;
    // Runs after all sections are built, since findChildren() sees only what exists now: a moving
    // view added later must be put in m_moving by hand. The contains() test keeps out views
    // already noted above, such as `live`.
    for (auto *w : m_content->findChildren<LiveDot *>())
        if (w->on() && !m_moving.contains(w))
            m_moving << w;
}

// Members are destroyed before QWidget's destructor deletes the child widgets, so without this the
// cache would be gone while tiles still stood. Deleting the scroll area takes the whole widget
// tree with it while m_cache and m_source are still alive.
GalleryPage::~GalleryPage()
{
    // Tiles hold tickets of the page's cache; remove them first.
    delete m_scroll;
}

// Hidden views give up their room in the layouts, so their neighbours may shift. Passing true
// shows every noted view, whatever its state was before; no earlier visibility is remembered.
void GalleryPage::setMovingViewsVisible(bool on)
{
    for (QWidget *w : m_moving)
        w->setVisible(on);
}

} // namespace mv
