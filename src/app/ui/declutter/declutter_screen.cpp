/*
 * Shows the clean-up page in one of three bodies: an intro, a running scan or the results. The
 * scan and cancel buttons merely call the control; its changed signal leads to refresh(), which
 * picks the body from the state. show() swaps in a newly built view, and m_body, m_shownKey and
 * m_shownResult record what is on display so that an unchanged state builds nothing. Tapping a
 * category with findings pushes its review page, which works on the same control.
 */
#include "app/ui/declutter/declutter_screen.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/state/declutter/declutter_review.h"
#include "app/ui/declutter/declutter_review_screen.h"
#include "app/ui/declutter/scan_progress_bar.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/navigator.h"

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mv {
namespace {

using declutter::DeclutterCategory;

const QString kDeclutterScreenTag = QStringLiteral("declutter");
constexpr int kScanningWidth = 420;

TextLabel *wrapped(const QString &text, TextStyle style, ColorRole role)
{
    auto *label = new TextLabel(text, style, role);
    label->setMaxLines(0);
    return label;
}

} // namespace

DeclutterScreen::DeclutterScreen() : DeclutterScreen(ProviderContainer::root(), {}) {}

DeclutterScreen::DeclutterScreen(ProviderContainer &container, DeclutterDeps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(completeDeclutterDeps(container, std::move(deps))),
      m_bar(new AppBar(QStringLiteral("Clean up"))), m_holder(new QWidget)
{
    setProperty(Navigator::kOwnBar, true);
    m_bar->setOnBack([this] {
        if (Navigator *nav = rootNavigator(this))
            nav->pop();
    });
    m_rescan = m_bar->addAction(AppIcons::arrowClockwise, QStringLiteral("Scan again"), [this] { scan(); });

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    auto *holderLayout = new QVBoxLayout(m_holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    col->addWidget(m_holder, 1);

    connect(m_deps.control.get(), &DeclutterControl::changed, this, &DeclutterScreen::refresh);
    // The holder's layout has to exist by now, because refresh() leads to show(), which adds the
    // first view to it.
    refresh();
}

DeclutterScreen::~DeclutterScreen() = default;

QPushButton *DeclutterScreen::introButton() const { return m_introButton; }
QPushButton *DeclutterScreen::cancelButton() const { return m_cancel; }
ScanProgressBar *DeclutterScreen::progressBar() const { return m_progress; }
TextLabel *DeclutterScreen::stepLabel() const { return m_step; }
MonoLabel *DeclutterScreen::countLabel() const { return m_count; }

// Starts the scan without waiting for it; progress and result come back through the control's
// state.
void DeclutterScreen::scan()
{
    launch(m_deps.control->scan(), kDeclutterScreenTag);
}

// Replaces the view in the holder and takes note of its kind. The old view leaves the layout at
// once but is deleted later, since the call can come from a click on one of its own buttons, as
// when the intro's scan button changes the state.
void DeclutterScreen::show(QWidget *view, Body body)
{
    if (m_view) {
        m_view->hide();
        m_holder->layout()->removeWidget(m_view);
        m_view->deleteLater();
    }
    m_view = view;
    m_body = body;
    m_holder->layout()->addWidget(view);
}

// A running scan comes first, even when an older result is still there; after it a missing result
// means the intro, and the rest is the results view.
void DeclutterScreen::refresh()
{
    const DeclutterState &state = m_deps.control->state();
    m_rescan->setVisible(state.result && !state.scanning);
    if (state.scanning) {
        if (m_body != Body::scanning || !m_view) {
            m_shownKey.clear();
            m_shownResult.reset();
            // The rows belong to the results view that show() is about to delete, so the list is
            // cleared first.
            m_rows.clear();
            show(makeScanning(), Body::scanning);
        }
        // The scanning view is built once and then updated in place, so a progress change does not
        // replace the Cancel button under the pointer.
        updateScanning(state);
        return;
    }
    // Joins the two inputs besides the result that alter a view: access missing without an error
    // text gives "1", access with the error timeout gives "0timeout".
    const QString key = QString::number(state.noAccess()) + state.errorText();
    if (!state.result) {
        if (m_body != Body::intro || !m_view || m_shownKey != key || m_shownResult) {
            m_shownKey = key;
            m_shownResult.reset();
            m_rows.clear();
            show(makeIntro(state), Body::intro);
        }
        return;
    }
    // Building again would make a new scroll area and lose the scroll position, so an equal state
    // stops here.
    if (m_body == Body::results && m_view && m_shownKey == key && m_shownResult == state.result)
        return;
    m_shownKey = key;
    m_shownResult = state.result;
    show(makeResults(state), Body::results);
}

// Without access the button opens the settings; otherwise it starts a scan. Both forms pass the
// error text to the body, which is why refresh() has it in the key.
QWidget *DeclutterScreen::makeIntro(const DeclutterState &state)
{
    auto *button = new QPushButton;
    m_introButton = button;
    if (state.noAccess()) {
        button->setText(QStringLiteral("Open settings"));
        connect(button, &QPushButton::clicked, this, [this] { m_deps.openSettings(); });
        return new ContentWidth(new EmptyState(AppIcons::images, QStringLiteral("Clean up needs your library"),
                                               cleanup::permissionBody(state.errorText()), button,
                                               QStringLiteral("Permission needed")),
                                ContentWidths::list);
    }
    button->setText(QStringLiteral("Scan my library"));
    setButtonIcon(button, AppIcons::search, &AppPalette::onAccent);
    connect(button, &QPushButton::clicked, this, [this] { scan(); });
    return new ContentWidth(new EmptyState(AppIcons::stars, QStringLiteral("Free up space,\nkeep the good shots"),
                                           cleanup::introBody(state.errorText()), button,
                                           QStringLiteral("Clean up")),
                            ContentWidths::list);
}

// Builds the view with an empty step and count and stores both labels and the bar in members;
// refresh() calls updateScanning() right after to fill them.
QWidget *DeclutterScreen::makeScanning()
{
    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(24, 48, 24, 24);
    col->setSpacing(0);
    col->addWidget(new TextLabel(QStringLiteral("Scanning"), AppText::labelStrong, &AppPalette::accent));
    col->addSpacing(10);
    m_step = wrapped({}, AppText::display, &AppPalette::text);
    col->addWidget(m_step);
    col->addSpacing(20);
    m_progress = new ScanProgressBar;
    col->addWidget(m_progress);
    col->addSpacing(10);
    m_count = new MonoLabel({});
    m_count->role(&AppPalette::faint);
    col->addWidget(m_count);
    col->addSpacing(14);
    col->addWidget(wrapped(QStringLiteral("The first scan looks at every photo; later scans only look at new ones."),
                           AppText::body, &AppPalette::faint));
    col->addSpacing(22);
    // It stays enabled: after a cancel the progress stops until the scan has ended.
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setProperty("variant", QStringLiteral("outlined"));
    // A cancel is just a request: the view stays until the state says the scan has ended.
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_deps.control->cancel(); });
    col->addWidget(m_cancel, 0, Qt::AlignLeft);
    col->addStretch(1);
    return new ContentWidth(column, kScanningWidth);
}

void DeclutterScreen::updateScanning(const DeclutterState &state)
{
    if (!m_step)
        return;
    m_step->setText(cleanup::progressStep(state.progress));
    m_progress->setValue(cleanup::progressValue(state.progress));
    const QString count = cleanup::progressCount(state.progress);
    m_count->setText(count);
    m_count->setVisible(!count.isEmpty());
}

// Needs state.result to be set, which refresh() has checked. An error text can stand beside a
// result, when a rescan failed: the older numbers stay and the message goes below them.
QWidget *DeclutterScreen::makeResults(const DeclutterState &state)
{
    const declutter::DeclutterResult &result = *state.result;
    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 12, 0, 24);
    col->setSpacing(0);
    auto *head = new QVBoxLayout;
    head->setContentsMargins(20, 8, 20, 8);
    head->setSpacing(0);
    head->addWidget(new TextLabel(cleanup::scannedText(result.scanned()), AppText::label, &AppPalette::muted));
    head->addSpacing(6);
    const std::int64_t bytes = result.reclaimableBytes();
    head->addWidget(wrapped(cleanup::headline(bytes), AppText::display, &AppPalette::text));
    head->addSpacing(6);
    head->addWidget(wrapped(cleanup::headlineNote(bytes), AppText::body, &AppPalette::muted));
    if (const QString unlooked = cleanup::unlookedText(result.unlooked()); !unlooked.isEmpty()) {
        head->addSpacing(10);
        head->addWidget(wrapped(unlooked, AppText::body, &AppPalette::muted));
    }
    if (const QString error = state.errorText(); !error.isEmpty()) {
        head->addSpacing(10);
        head->addWidget(wrapped(cleanup::rescanFailed(error), AppText::body, &AppPalette::danger));
    }
    col->addLayout(head);
    col->addSpacing(12);
    col->addWidget(new SectionHeader(QStringLiteral("Categories")));
    QList<AppRow *> rows;
    for (DeclutterCategory category : declutter::kDeclutterCategories) {
        AppRow *row = makeRow(category, result);
        rows.append(row);
        col->addWidget(row);
    }
    col->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(new ContentWidth(column, ContentWidths::list));
    m_rows = rows;
    return scroll;
}

// An empty value means the category has nothing to show. The row then reads "Nothing found" in the
// faint colour, with no chevron and no tap action, so an empty review can't be opened from it.
AppRow *DeclutterScreen::makeRow(DeclutterCategory category, const declutter::DeclutterResult &result)
{
    const std::optional<QString> value = cleanup::categoryValue(category, result);
    auto *meta = new MonoLabel(value.value_or(QStringLiteral("Nothing found")));
    meta->size(10.5).role(value ? &AppPalette::accent : &AppPalette::faint);
    IconTile *tile = value ? new IconTile(declutterIcon(category), &AppPalette::accent, 42)
                           : new IconTile(declutterIcon(category), std::optional<Argb>(), 42);
    std::function<void()> onTap;
    if (value)
        onTap = [this, category] { openCategory(category); };
    auto *row = new AppRow(tile, declutter::title(category), declutter::description(category), meta,
                           value ? new RowChevron : nullptr, std::move(onTap));
    return row;
}

void DeclutterScreen::openCategory(DeclutterCategory category)
{
    Navigator *navigator = rootNavigator(this);
    if (!navigator) {
        Log::w(kDeclutterScreenTag, QStringLiteral("no navigator to open the review"));
        return;
    }
    // m_deps is already complete, so the review gets this page's control; a change signalled from
    // there reaches refresh() here as well.
    QCoro::Task<std::optional<QVariant>> pushed =
        navigator->push(new DeclutterReviewScreen(category, m_container, m_deps), declutter::title(category));
    Q_UNUSED(pushed);
}

} // namespace mv
