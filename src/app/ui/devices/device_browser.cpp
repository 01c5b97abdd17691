/*
 * Shows one source's files and lets the user browse, select, copy and ingest them. BrowserState
 * holds the data; its changed signal runs sync(), which picks one body: unreadable notice, scan
 * curtain, error, empty screen or loaded grid. Toolbar and body are each rebuilt only when a key
 * string made from what they display differs, so frequent changes keep scroll, focus and
 * animation. Controls don't touch the views: they call the state, and the resulting signal brings
 * the views up to date. The bar with the copy button is brought into line after every pass.
 */
#include "app/ui/devices/device_browser.h"

#include "app/core/format.h"
#include "app/core/launch.h"
#include "app/services/explorer/explorer_copier.h"
#include "app/state/devices/source_registry.h"
#include "app/ui/devices/devices_tab.h"
#include "app/ui/devices/scan_curtain.h"
#include "app/ui/widgets/device_icons.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/module_notice.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kDeviceBrowserTag = QStringLiteral("devices");

// The sign-in dialog, made outside the coroutine that awaits it.
Dialog *openSignIn(QWidget *over, const QString &name, TextField **user, TextField **password) {
    // The two fields go back through the out parameters, since the caller has to read them after
    // the dialog has been answered.
    auto *content = new QWidget;
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    *user = new TextField(QStringLiteral("Username"));
    (*user)->setObjectName(QStringLiteral("signInUser"));
    (*user)->setText(QStringLiteral("murnavelle"));
    *password = new TextField(QStringLiteral("Password"));
    (*password)->setObjectName(QStringLiteral("signInPassword"));
    (*password)->edit()->setEchoMode(QLineEdit::Password);
    (*password)->edit()->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    col->addWidget(*user);
    col->addWidget(*password);
    // The order of the labels matters: askPeerPassword() accepts the answer 1, the index of the
    // second one. The username is filled in already, so the focus then goes to the password.
    Dialog *dialog = Dialog::open(over, QStringLiteral("Sign in to ") + name, content,
                                  {QStringLiteral("Cancel"), QStringLiteral("Sign in")});
    (*password)->edit()->setFocus(Qt::OtherFocusReason);
    return dialog;
}

// The text of a crumb; the last one strong. Tapping it jumps there.
class Crumb : public InkView {
public:
    Crumb(const QString &text, bool last, std::function<void()> onTap) {
        setObjectName(QStringLiteral("crumb"));
        setInkRadius(6);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(6, 4, 6, 4);
        m_label = new TextLabel(text, last ? AppText::body.withWeight(600) : AppText::body,
                                last ? &AppPalette::text : &AppPalette::muted);
        row->addWidget(m_label);
        setOnTap(std::move(onTap));
    }
    QString text() const { return m_label->text(); }

protected:
    // Paints the ink alone; the text is drawn by the child label.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        paintInk(p);
    }

private:
    TextLabel *m_label;
};

// The switch has no default, so a compiler can warn about an icon added later; until it gets a
// case it falls through to the lock.
KitIcon unreadableIcon(UnreadableView::Icon icon) {
    switch (icon) {
    case UnreadableView::Icon::phone:
        return AppIcons::phone;
    case UnreadableView::Icon::camera:
        return AppIcons::camera;
    case UnreadableView::Icon::card:
        return AppIcons::sdCard;
    case UnreadableView::Icon::wifi:
        return AppIcons::wifi;
    case UnreadableView::Icon::lock:
        break;
    }
    return AppIcons::lockFill;
}

// Works like unreadableIcon(): a kind without its own case ends at the general error circle.
KitIcon errorIcon(BrowserErrorView::Kind kind) {
    switch (kind) {
    case BrowserErrorView::Kind::password:
        return AppIcons::key;
    case BrowserErrorView::Kind::unreachable:
        return AppIcons::wifiOff;
    case BrowserErrorView::Kind::noPhotoAccess:
        return AppIcons::images;
    case BrowserErrorView::Kind::notShared:
        return AppIcons::eyeSlash;
    case BrowserErrorView::Kind::blocked:
        return AppIcons::folderX;
    case BrowserErrorView::Kind::other:
        break;
    }
    return AppIcons::errorCircle;
}

// Opens `menu` under `button` when it is pressed (by pointer or keyboard).
void popUnder(QPushButton *button, QMenu *menu) {
    // The menu is the connection's context, so the connection ends with it. popup() returns at
    // once, and the menu's corner goes to the button's bottom left.
    QObject::connect(button, &QPushButton::clicked, menu,
                     [button, menu] { menu->popup(button->mapToGlobal(QPoint(0, button->height()))); });
}

// A short tag for the toolbar key and the reveal token, not a text for the user.
QString modeName(ExploreMode mode) { return mode == ExploreMode::media ? QStringLiteral("m") : QStringLiteral("f"); }

} // namespace

QCoro::Task<SignInAnswer> askPeerPassword(QWidget *over, QString name) {
    TextField *user = nullptr;
    TextField *password = nullptr;
    Dialog *dialog = openSignIn(over, name, &user, &password);
    // The dialog and its fields can be destroyed while the answer is awaited, for instance along
    // with the window, so they are watched and checked before being read.
    QPointer<TextField> userGuard(user), passwordGuard(password);
    QCoro::Task<std::optional<QVariant>> answering = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(answering);
    // No answer, any button but "Sign in", and vanished fields all count as cancelled.
    if (!answer || answer->toInt() != 1 || !userGuard || !passwordGuard)
        co_return std::nullopt;
    // Only the username is trimmed: " ann " becomes "ann", while spaces in a password may belong
    // to it and stay.
    SignInAnswer pair = std::make_pair(userGuard->text().trimmed(), passwordGuard->text());
    co_return pair;
}

DeviceBrowser::DeviceBrowser(ProviderContainer &container, ExplorerSource source, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(std::move(deps)) {
    setObjectName(QStringLiteral("deviceBrowser"));
    // Defaults are filled in before m_state is built further down, because it is constructed from
    // m_deps.state.
    if (!m_deps.state.schedule)
        m_deps.state.schedule = [](std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) {
            return UiClock::current().singleShot(delay, context, std::move(fn));
        };
    if (!m_deps.askPassword)
        m_deps.askPassword = [](QWidget *over, QString name) { return askPeerPassword(over, std::move(name)); };
    // From top to bottom the column holds the module notice, the body, which takes all spare
    // height, and the action bar. buildToolbar() later inserts the toolbar at index 0, above the
    // notice.
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // Without the media module no picture here has a thumbnail or a preview: said here, with the reason.
    m_column->addWidget(new ModuleNotice(m_container, mediaModuleNoticeProvider));
    m_bodyHolder = new QWidget;
    auto *holder = new QVBoxLayout(m_bodyHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    m_column->addWidget(m_bodyHolder, 1);
    m_barAppear = new Appear;
    m_barAppear->setObjectName(QStringLiteral("actionBarAppear"));
    m_column->addWidget(m_barAppear);
    // Has to follow the default for m_deps.askPassword above, so that the copy button inherits a
    // usable prompt even when the caller gave none.
    if (!m_deps.copy.askPassword)
        m_deps.copy.askPassword = m_deps.askPassword;
    m_state = std::make_unique<BrowserState>(std::move(source), m_deps.state);
    connect(m_state.get(), &BrowserState::changed, this, &DeviceBrowser::sync);
    // The state may have had something to show before the signal was connected, so the first pass
    // is run by hand. It needs the body holder and the bar's container made above.
    sync();
}

DeviceBrowser::~DeviceBrowser() {
    // The state goes first: its load is cancelled before the views it would update.
    disconnect(m_state.get(), nullptr, this, nullptr);
    // With the signal disconnected first, nothing the state emits on its way out can run sync() on
    // a browser that is being destroyed.
    m_state.reset();
}

void DeviceBrowser::setSource(ExplorerSource source) { m_state->setSource(std::move(source)); }

// Null unless the scan curtain is the current body; sync() relies on this to tell an update from a
// new curtain.
ScanCurtain *DeviceBrowser::curtain() const { return qobject_cast<ScanCurtain *>(m_bodyView); }

// The unreadable, error and empty screens are all EmptyState widgets, so this finds any of the
// three.
EmptyState *DeviceBrowser::emptyState() const { return qobject_cast<EmptyState *>(m_bodyView); }

QStringList DeviceBrowser::crumbs() const {
    QStringList out;
    if (!m_toolbar)
        return out;
    for (const Crumb *c : m_toolbar->findChildren<Crumb *>())
        out << c->text();
    return out;
}

// Media mode shows a single crumb, so only index 0 means something there.
void DeviceBrowser::tapCrumb(int index) {
    if (m_state->mode() == ExploreMode::media && index != 0)
        return;
    m_state->jumpTo(index);
}

void DeviceBrowser::sync() {
    // Whichever way the body goes, the bar under it follows.
    struct BarAfter {
        // Works through its destructor, which runs at each return below. A new early return
        // therefore needs no call to syncActionBar() of its own.
        DeviceBrowser *browser;
        ~BarAfter() { browser->syncActionBar(); }
    } barAfter{this};
    const BrowserState &s = *m_state;
    if (!s.readable()) {
        // An unreadable source has nothing to navigate. Clearing the key together with the pointer
        // makes buildToolbar() start afresh once the source can be read again.
        if (m_toolbar) {
            m_toolbar->deleteLater();
            m_toolbar = nullptr;
            m_toolbarKey.clear();
        }
        // The key holds what the screen displays. A changed note, say from "Locked" to "Trust this
        // computer", gives another key and a new screen, while a repeated signal leaves the
        // present one alone.
        const QString key = QStringLiteral("unreadable|") + s.source().name + QLatin1Char('|') +
                            s.source().note.value_or(QString());
        if (key != m_bodyKey) {
            m_bodyKey = key;
            showBody(Body::unreadable, unreadableScreen());
        }
        return;
    }
    buildToolbar();
    syncToolbar();
    if (!s.completed()) {
        // A curtain already up is updated in place, so progress reports do not rebuild it or
        // restart its motion.
        if (ScanCurtain *curtain = this->curtain()) {
            curtain->setLabel(s.loadingLabel());
            curtain->setProgress(s.progress());
            return;
        }
        // This replaces the key of the previous body, so whatever follows the scan differs from it
        // and gets built.
        m_bodyKey = QStringLiteral("curtain");
        showBody(Body::curtain, new ScanCurtain(s.source().name, s.loadingLabel(), s.progress()));
        return;
    }
    // The generation is part of the error, empty and loaded keys: a result of another generation
    // gets a new body even if it is of the same sort.
    const QString generation = QString::number(s.generation());
    if (s.error()) {
        const QString key = QStringLiteral("error|") + generation;
        if (key != m_bodyKey) {
            m_bodyKey = key;
            m_bodyView = nullptr;
            // Kept as a statement of its own: errorScreen() sets m_bodyAction, which is then read
            // as an argument of showBody(). Within a single call the order of the two would not be
            // fixed.
            QWidget *view = errorScreen();
            showBody(Body::error, view, m_bodyAction);
        }
        return;
    }
    if (s.shown().isEmpty()) {
        // The filter is in the key because the title of the empty screen names it.
        const QString key = QStringLiteral("empty|") + generation + QLatin1Char('|') + label(s.filter());
        if (key != m_bodyKey) {
            m_bodyKey = key;
            showBody(Body::empty, emptyScreen());
        }
        return;
    }
    const RevealToken token = s.revealToken();
    const QString key = QStringLiteral("loaded|") + generation;
    // The same load is still on show, so the grid keeps its place and only the token is passed on.
    // It carries source, mode, folder and count, so Reveal can tell when other content appears.
    if (key == m_bodyKey) {
        if (auto *reveal = qobject_cast<Reveal *>(m_bodyView))
            reveal->setToken(QStringList{token.sourceId, modeName(token.mode), token.folder,
                                         QString::number(token.count)});
        return;
    }
    m_bodyKey = key;
    // A loadedBody hook replaces the grid altogether; m_grid then stays null, and users of it have
    // to expect that.
    DeviceGrid *grid = m_deps.loadedBody ? nullptr : new DeviceGrid(*m_state, m_deps.grid);
    QWidget *inner = grid ? grid : m_deps.loadedBody(*m_state);
    auto *reveal = new Reveal(inner,
                              QStringList{token.sourceId, modeName(token.mode), token.folder,
                                          QString::number(token.count)},
                              std::chrono::milliseconds(240), 8);
    reveal->setObjectName(QStringLiteral("loadedBody"));
    // showBody() resets m_grid, so the assignment has to come after it.
    showBody(Body::loaded, reveal);
    m_grid = grid;
    inner->setFocus(Qt::OtherFocusReason);
}

void DeviceBrowser::showBody(Body body, QWidget *view, QPushButton *action) {
    QLayout *holder = m_bodyHolder->layout();
    // takeAt() hands over the layout item but not its widget, so both are disposed of here. The
    // widget goes by deleteLater() because the change may have begun with a click inside it, such
    // as on the error button, which must outlive its own signal. Hiding it first keeps it from
    // showing beside the new body.
    while (QLayoutItem *item = holder->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_body = body;
    m_bodyView = view;
    m_grid = nullptr;
    m_bodyAction = action;
    // The action button belongs to the error screen; for any other body a kept pointer would refer
    // to a widget about to be deleted.
    if (body != Body::error)
        m_bodyAction = nullptr;
    holder->addWidget(view);
}

QWidget *DeviceBrowser::unreadableScreen() {
    const ExplorerSource &source = m_state->source();
    // describeUnreadable() supplies the icon and the eyebrow, while name and note come straight
    // from the source. A missing note leaves the text empty.
    const UnreadableView v = describeUnreadable(source);
    return new EmptyState(unreadableIcon(v.icon), source.name, source.note.value_or(QString()), nullptr, v.eyebrow);
}

QWidget *DeviceBrowser::errorScreen() {
    const BrowserErrorView v = describeBrowserError(m_state->error(), m_state->source());
    auto *button = new QPushButton(v.actionLabel);
    button->setObjectName(QStringLiteral("errorAction"));
    // Each action decides both what the click does and how the button looks: asking for a password
    // keeps the default style, the filled retry gains an icon, and the plain retry is outlined.
    switch (v.action) {
    case BrowserErrorView::Action::askPassword:
        connect(button, &QPushButton::clicked, this, [this] { launch(askPassword(), kDeviceBrowserTag); });
        break;
    case BrowserErrorView::Action::tryAgainFilled:
        setButtonIcon(button, AppIcons::arrowRepeat, &AppPalette::onAccent);
        connect(button, &QPushButton::clicked, this, [this] { m_state->load(); });
        break;
    case BrowserErrorView::Action::tryAgain:
        button->setProperty("variant", QStringLiteral("outlined"));
        connect(button, &QPushButton::clicked, this, [this] { m_state->load(); });
        break;
    }
    // Left here for sync(), which hands it on to showBody().
    m_bodyAction = button;
    return new EmptyState(errorIcon(v.kind), v.title, v.text, button, v.eyebrow);
}

QWidget *DeviceBrowser::emptyScreen() {
    const BrowserState &s = *m_state;
    // Folders mode ignores the media filter, so its text does not mention one.
    if (s.mode() == ExploreMode::folders)
        return new EmptyState(AppIcons::folder, QStringLiteral("Nothing in here"),
                              QStringLiteral("This folder has no files Murnavelle can show."), nullptr,
                              QStringLiteral("Empty"));
    // Any filter but "all" lends its label to the title in lower case: a label "Videos" gives "No
    // videos".
    const QString title = s.filter() == MediaFilter::all ? QStringLiteral("No photos or videos")
                                                          : QStringLiteral("No ") + label(s.filter()).toLower();
    return new EmptyState(AppIcons::images, title,
                          QStringLiteral("Nothing on ") + s.source().name +
                              QStringLiteral(" looks like a photo or a video."),
                          nullptr, QStringLiteral("Empty"));
}

void DeviceBrowser::buildToolbar() {
    const BrowserState &s = *m_state;
    // Everything the toolbar displays goes into the key, including path and label of each trail
    // step. Selection and load progress are left out, as syncToolbar() handles the enabled states
    // without a rebuild. Anything new shown in the toolbar has to be added here or it will go
    // stale.
    QStringList parts{modeName(s.mode()), label(s.filter()), label(s.order())};
    for (const TrailStep &step : s.trail())
        parts << step.path << step.label;
    // The separator is a control character that paths and labels hardly contain, so "ab" + "c" and
    // "a" + "bc" give different keys.
    const QString key = parts.join(QChar(0x1f));
    if (m_toolbar && key == m_toolbarKey)
        return;
    m_toolbarKey = key;
    // A control of the old bar that had the focus hands it to its twin in the new one.
    const QString focused = m_toolbar && m_toolbar->focusWidget() && m_toolbar->isAncestorOf(m_toolbar->focusWidget())
                                ? m_toolbar->focusWidget()->objectName()
                                : QString();
    // The click that led here may come from a button in this very bar, so it is hidden now and
    // deleted once control is back in the event loop.
    if (m_toolbar) {
        m_toolbar->hide();
        m_toolbar->deleteLater();
    }
    auto *bar = new Backdrop(nullptr, &AppPalette::background);
    bar->setObjectName(QStringLiteral("browserToolbar"));
    bar->setFixedHeight(49);
    auto *col = new QVBoxLayout(bar);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(4, 0, 8, 0);
    row->setSpacing(4);
    col->addLayout(row, 1);
    col->addWidget(new DividerLine);

    m_back = nullptr;
    const bool folders = s.mode() == ExploreMode::folders;
    // Back needs a parent folder to go to. It jumps to the step before the last: with three steps
    // in the trail, that is index 1.
    if (folders && s.trail().size() >= 2) {
        m_back = new IconButton(AppIcons::chevronLeft, QStringLiteral("Back"),
                                [this] { m_state->jumpTo(static_cast<int>(m_state->trail().size()) - 2); }, 16, 32);
        m_back->setObjectName(QStringLiteral("browserBack"));
        row->addWidget(m_back);
    } else {
        row->addSpacing(8);
    }

    auto *crumbs = new QWidget;
    m_crumbRow = new QHBoxLayout(crumbs);
    m_crumbRow->setContentsMargins(0, 0, 0, 0);
    m_crumbRow->setSpacing(0);
    // Media mode shows just the first step of the trail, which therefore must never be empty here.
    const int shownCrumbs = folders ? static_cast<int>(s.trail().size()) : 1;
    for (int i = 0; i < shownCrumbs; ++i) {
        if (i > 0)
            m_crumbRow->addWidget(new IconView(AppIcons::chevronRight, 10, &AppPalette::faint));
        auto *crumb = new Crumb(s.trail()[i].label, i == shownCrumbs - 1, [this, i] { tapCrumb(i); });
        // The index in the name lets the focus find the same crumb again after a rebuild.
        crumb->setObjectName(QStringLiteral("crumb%1").arg(i));
        m_crumbRow->addWidget(crumb);
    }
    m_crumbRow->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area takes ownership of the crumb widget. Both scroll bars are off, so a long
    // trail is cut at the left rather than widening the toolbar.
    scroll->setWidget(crumbs);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(40);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The crumbs stay scrolled to their end.
    connect(scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, scroll,
            [scroll](int, int max) { scroll->horizontalScrollBar()->setValue(max); });
    row->addWidget(scroll, 1);

    m_mediaSegment = new IconButton(AppIcons::images, QStringLiteral("Photos & Videos"),
                                    [this] { m_state->setMode(ExploreMode::media); }, 16, 32);
    m_mediaSegment->setObjectName(QStringLiteral("segmentMedia"));
    m_foldersSegment = new IconButton(AppIcons::folder, QStringLiteral("Folders"),
                                      [this] { m_state->setMode(ExploreMode::folders); }, 16, 32);
    m_foldersSegment->setObjectName(QStringLiteral("segmentFolders"));
    (folders ? m_foldersSegment : m_mediaSegment)->setColorRole(&AppPalette::accent);
    row->addWidget(m_mediaSegment);
    row->addWidget(m_foldersSegment);

    // The old buttons go away with the old bar, and folders mode makes no new ones, so null tells
    // that there is no filter or order to choose.
    m_filterButton = nullptr;
    m_orderButton = nullptr;
    if (!folders) {
        m_filterButton = new QPushButton(label(s.filter()) + QStringLiteral(" \u25be"));
        m_filterButton->setObjectName(QStringLiteral("filterMenu"));
        m_filterButton->setProperty("variant", QStringLiteral("text"));
        m_filterButton->setToolTip(QStringLiteral("Show"));
        auto *filters = new QMenu(m_filterButton);
        for (const MediaFilter f : allMediaFilters()) {
            // The check marks are set once, here. Choosing another filter changes the toolbar key,
            // and the rebuild makes a new menu with the mark in its new place.
            QAction *a = filters->addAction(label(f), this, [this, f] { m_state->setFilter(f); });
            a->setCheckable(true);
            a->setChecked(f == s.filter());
        }
        popUnder(m_filterButton, filters);
        row->addWidget(m_filterButton);

        m_orderButton = new QPushButton(label(s.order()) + QStringLiteral(" \u25be"));
        m_orderButton->setObjectName(QStringLiteral("orderMenu"));
        m_orderButton->setProperty("variant", QStringLiteral("text"));
        m_orderButton->setToolTip(QStringLiteral("Sort"));
        setButtonIcon(m_orderButton, AppIcons::sortDown, &AppPalette::muted);
        auto *orders = new QMenu(m_orderButton);
        // Order works like the filter above: its label is in the key, so a choice rebuilds the
        // button and its menu.
        for (const MediaOrder o : {MediaOrder::taken, MediaOrder::added}) {
            QAction *a = orders->addAction(label(o), this, [this, o] { m_state->setOrder(o); });
            a->setCheckable(true);
            a->setChecked(o == s.order());
        }
        popUnder(m_orderButton, orders);
        row->addWidget(m_orderButton);
    }
    auto *divider = new DividerLine(Qt::Vertical);
    divider->setFixedSize(1, 22);
    row->addWidget(divider);
    m_selectAll = new QPushButton(QStringLiteral("Select all"));
    m_selectAll->setObjectName(QStringLiteral("selectAll"));
    m_selectAll->setProperty("variant", QStringLiteral("text"));
    connect(m_selectAll, &QPushButton::clicked, this, [this] { m_state->selectAll(); });
    row->addWidget(m_selectAll);
    m_deselect = new QPushButton(QStringLiteral("Deselect"));
    m_deselect->setObjectName(QStringLiteral("deselect"));
    m_deselect->setProperty("variant", QStringLiteral("text"));
    connect(m_deselect, &QPushButton::clicked, this, [this] { m_state->clearSelection(); });
    row->addWidget(m_deselect);
    m_refresh = new IconButton(AppIcons::arrowRepeat, QStringLiteral("Refresh"), [this] { m_state->load(true); }, 16,
                               32);
    m_refresh->setObjectName(QStringLiteral("browserRefresh"));
    row->addWidget(m_refresh);

    m_toolbar = bar;
    m_column->insertWidget(0, bar);
    // Twins are matched by object name, so a control that should keep the focus needs a stable
    // one. If the new bar lacks it, as with the filter menu after a switch to folders, the focus
    // is not moved.
    if (!focused.isEmpty())
        if (auto *twin = bar->findChild<QWidget *>(focused))
            twin->setFocus(Qt::OtherFocusReason);
}

// Runs after buildToolbar() in each pass over a readable source, since newly made buttons start
// out enabled whatever the state says.
void DeviceBrowser::syncToolbar() {
    if (!m_toolbar)
        return;
    // Selecting needs a finished load without an error; deselecting needs only a selection.
    m_selectAll->setEnabled(m_state->completed() && !m_state->error());
    m_deselect->setEnabled(!m_state->selection().isEmpty());
}

ActionBar *DeviceBrowser::actionBar() const { return m_actionBar; }

QList<ExplorerEntry> DeviceBrowser::chosen() const {
    return chosenEntries(m_state->selectionState(), m_state->shown());
}

std::function<void(QWidget *, QList<ExplorerEntry>, ExplorerSource)> DeviceBrowser::ingestHook() const {
    // The caller's own hook wins over the shared slot. It is looked up anew each time, so a slot
    // filled later counts from the next sync.
    return m_deps.ingestSheet ? m_deps.ingestSheet : devicesSlot().ingestSheet;
}

void DeviceBrowser::syncActionBar() {
    const BrowserState &s = *m_state;
    // The state alone is not enough: the body on show has to be the loaded one too.
    const bool show = m_body == Body::loaded && s.readable() && s.completed() && !s.error() && !s.shown().isEmpty();
    if (!show) {
        if (m_actionBar) {
            // The pointer is dropped along with the child, so the next loaded body gets a new bar
            // and copy button.
            m_barAppear->setChild(nullptr);
            m_actionBar = nullptr;
        }
        return;
    }
    if (!m_actionBar) {
        // chosen() runs when a destination is picked, not when the button is made, so the copy
        // takes the selection of that moment.
        auto *button = new CopyToButton(m_container, s.source(), m_deps.copy,
                                        [this](CopyDestination destination) { copy(chosen(), std::move(destination)); });
        m_actionBar = new ActionBar(button, [this] { ingest(); });
        m_barAppear->setChild(m_actionBar);
    }
    m_actionBar->set(s.shown().size(), s.selection().size(),
                     s.mode() == ExploreMode::media ? QStringLiteral("item") : QStringLiteral("file"));
    m_actionBar->setIngestEnabled(static_cast<bool>(ingestHook()));
}

void DeviceBrowser::copy(QList<ExplorerEntry> entries, CopyDestination destination) {
    ExplorerCopier &copier = m_container.read(explorerCopyProvider);
    // One copy at a time. The check comes before the selection is cleared, so a refused copy
    // leaves the user's choice as it was.
    if (copier.busy()) {
        SnackBarHost::of(window())->show(QStringLiteral("A copy is already running."));
        return;
    }
    // Safe for the copy, since `entries` is a list of its own, taken before the selection is
    // emptied.
    m_state->clearSelection();
    // The copy goes on in the container when this browser closes.
    launch(copier.start(std::move(entries), m_state->source(), std::move(destination)), kDeviceBrowserTag);
}

void DeviceBrowser::ingest() {
    // Looked up again at the click, because the button's enabled state dates from the last sync.
    const auto hook = ingestHook();
    if (!hook)
        return;
    hook(window(), chosen(), m_state->source());
}

QCoro::Task<> DeviceBrowser::askPassword() {
    QPointer<DeviceBrowser> self(this);
    // Container and id are taken before the wait. The browser may be destroyed during it, so
    // nothing after co_await may go through `this` or its members.
    ProviderContainer *container = &m_container;
    const QString id = m_state->source().id;
    QCoro::Task<SignInAnswer> asking = m_deps.askPassword(this, m_state->source().name);
    const SignInAnswer pair = co_await std::move(asking);
    // The pair is kept even when the browser went meanwhile: the source list makes the
    // peer's backend with it either way.
    if (!pair)
        co_return;
    // Reached only with an answer; a cancelled prompt returns above and stores nothing.
    rememberPeerPassword(*container, id, pair->first, pair->second);
    Q_UNUSED(self);
}

} // namespace mv
