/*
 * Builds the settings page as a column of named slots and keeps its rows in step with the
 * providers it watches. A tap or toggle launches a coroutine, which may first ask in a dialog and
 * then hands the change to settings_actions; the new value reaches the rows through the providers'
 * changed signal and refresh(), not from the coroutine. Tiles filled by place() are rebuilt when
 * their key text changes, while the switches, slider and pickers live on and are updated in place.
 * The coroutines can outlive the tab, so they hold it by QPointer and share its tally of running
 * work. The constructor must create the slots, switches and pickers before its first refresh(),
 * which uses them all.
 */
#include "app/ui/settings/settings_tab.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/device_info.h"
#include "app/services/platform/notifications.h"
#include "app/state/settings/settings_actions.h"
#include "app/state/settings/settings_rows.h"
#include "app/ui/settings/auto_transfer_screen.h"
#include "app/ui/settings/diagnostics_screen.h"
#include "app/ui/settings/settings_pickers.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/stock.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <memory>

namespace mv {
namespace {

const QString kSettingsTabTag = QStringLiteral("app");

namespace glyph {
// These code points lie in Unicode's private use area (U+E000 to U+F8FF), so they have a shape
// only in a font that assigns them one. Each fits a single char16_t.
constexpr char16_t phone = 0xe32c, wifi = 0xe63e, specialFolder = 0xe2c8, signal = 0xe202, iphone = 0xe325,
                   filter = 0xef4f, speed = 0xe9e4, bin = 0xe872, bolt = 0xea0b, eye = 0xe8f4,
                   photoLibrary = 0xe413, ethernet = 0xe8be, lock = 0xe897, person = 0xe7fd, key = 0xe73c,
                   palette = 0xe40a, bell = 0xe7f4, terminal = 0xeb8e, cleaning = 0xf0ff, reset = 0xf053;
}

// The kind changes only the input hints and the echo of the field; no kind rejects text. Checking
// is left to whoever receives the answer.
enum class PromptKind { text, digits, password };

// The edit methods fill this by position: title, current, hint, kind. The first three are all
// QString, so a change of their order would still compile and put the texts in the wrong places.
struct PromptSpec {
    QString title;
    QString current;
    QString hint;
    PromptKind kind = PromptKind::text;
};

// Outside the coroutine: its list of actions must not live in a coroutine frame.
Dialog *openDialog(QWidget *over, const QString &title, QWidget *content)
{
    // The position in this list matters: prompt() takes answer 1 as "Save", so "Cancel" has to
    // stay at 0 and "Save" at 1.
    return Dialog::open(over, title, content, {QStringLiteral("Cancel"), QStringLiteral("Save")});
}

// As in openDialog(), the confirming action must stay at index 1, which is the answer
// confirmThenReset() tests for.
Dialog *openResetDialog(QWidget *over)
{
    return Dialog::open(over, QStringLiteral("Reset every destination?"),
                        QStringLiteral("Murnavelle will forget what it already sent. The next transfer will re-send "
                                       "everything you select."),
                        {QStringLiteral("Cancel"), QStringLiteral("Reset")}, Dialog::Last::danger);
}

// A dialog holding one text field, focused at once. It checks nothing: "Save"
// answers the text as typed, "Cancel", Escape or a click outside answer none.
QCoro::Task<std::optional<QString>> prompt(QPointer<QWidget> over, PromptSpec spec)
{
    // The widget is held weakly, so it may already be gone when the coroutine starts; without a
    // widget to open over, the question counts as cancelled.
    if (!over)
        co_return std::nullopt;
    auto *field = new TextField(QString(), spec.hint);
    field->setObjectName(QStringLiteral("promptField"));
    field->setText(spec.current);
    QLineEdit *edit = field->edit();
    // This only advises the input method which keyboard to offer. Letters can still arrive from a
    // hardware keyboard or by pasting, so the caller has to parse the answer itself.
    if (spec.kind == PromptKind::digits)
        edit->setInputMethodHints(Qt::ImhDigitsOnly);
    if (spec.kind == PromptKind::password) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    }
    // The text is kept as it changes: the field goes with the dialog once it closes.
    auto typed = std::make_shared<QString>(spec.current);
    // The lambda holds its own share of the string, and the connection ends with the line edit.
    // The coroutine's share is still readable after both are gone.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [typed](const QString &t) { *typed = t; });
    Dialog *dialog = openDialog(over, spec.title, field);
    dialog->setObjectName(QStringLiteral("prompt"));
    edit->setFocus(Qt::OtherFocusReason);
    // With everything selected, the first key typed replaces the old value, while "Save" without
    // typing answers it unchanged.
    edit->selectAll();
    QCoro::Task<std::optional<QVariant>> answering = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(answering);
    // A dialog closed without an action gives no answer, and "Cancel" gives 0. A QVariant that
    // does not convert to a number also reads as 0, so whatever is not clearly "Save" counts as
    // refusal.
    if (!answer || answer->toInt() != 1)
        co_return std::nullopt;
    QString text = *typed;
    co_return text;
}

// Counts one piece of the rows' work in the tab's tally while it lasts. The tally is
// shared: the work may outlive the tab.
using Tally = std::shared_ptr<int>;
class Busy {
public:
    // Kept as a local of a coroutine, this lives in the coroutine's frame: the work stays counted
    // across each co_await and is uncounted on every way out, an exception included.
    explicit Busy(Tally tally) : m_tally(std::move(tally)) { ++*m_tally; }
    ~Busy() { --*m_tally; }
    // A copy would lower the tally a second time for a single raise and leave it below zero.
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    Tally m_tally;
};

// An empty message means there is nothing to say, which is how the settings_actions calls here
// signal success. When the tab has gone, the message is dropped without a trace.
void report(const QPointer<QWidget> &tab, const std::optional<QString> &message)
{
    if (message && tab)
        SnackBarHost::of(tab)->show(*message);
}

// Does not ask whether the tab still exists: the change is carried through either way, and only
// the message about a failure needs the tab. On success nothing is said, since the rows follow the
// provider.
QCoro::Task<> applyChange(QPointer<QWidget> tab, Tally tally, SettingsController *settings, ServerController *server,
                          AppSettings::Changes changes)
{
    const Busy busy(tally);
    QCoro::Task<std::optional<QString>> changing = settings_actions::change(*settings, server, std::move(changes));
    const std::optional<QString> failed = co_await std::move(changing);
    report(tab, failed);
}

// Asks, then applies what `accept` makes of the answer; an answer it refuses changes nothing.
using Accept = std::function<std::optional<AppSettings::Changes>(const QString &)>;
// Parameters are taken by value, as in the other coroutines here: the caller's locals are gone by
// the time the dialog is answered. For the same reason `accept` must not capture the tab; the
// lambdas passed in capture nothing.
QCoro::Task<> askAndChange(QPointer<QWidget> tab, Tally tally, SettingsController *settings,
                           ServerController *server, PromptSpec spec, Accept accept)
{
    QCoro::Task<std::optional<QString>> asking = prompt(tab, std::move(spec));
    const std::optional<QString> answer = co_await std::move(asking);
    if (!answer)
        co_return;
    const std::optional<AppSettings::Changes> changes = accept(*answer);
    if (!changes)
        co_return;
    // The tally is raised inside applyChange(), so an open question leaves it as it was. With
    // nothing else running it stays 0 while the dialog waits and becomes 1 once the change starts.
    QCoro::Task<> applying = applyChange(tab, tally, settings, server, *changes);
    co_await std::move(applying);
}

// Unlike askAndChange() there is no accept step: whatever was saved, an empty text included, goes
// on to setPassword(). Busy is taken only after the answer, so the open dialog is not counted.
QCoro::Task<> askPassword(QPointer<QWidget> tab, Tally tally, ReceivePasswordController *password,
                          ServerController *server, PromptSpec spec)
{
    QCoro::Task<std::optional<QString>> asking = prompt(tab, std::move(spec));
    const std::optional<QString> answer = co_await std::move(asking);
    if (!answer)
        co_return;
    const Busy busy(tally);
    QCoro::Task<std::optional<QString>> setting = settings_actions::setPassword(*password, server, *answer);
    const std::optional<QString> failed = co_await std::move(setting);
    report(tab, failed);
}

// Asks the system first; whatever it answers, notifications are then switched on.
QCoro::Task<> enableNotifications(QPointer<QWidget> tab, Tally tally, SettingsController *settings,
                                  ServerController *server, std::function<QCoro::Task<bool>()> request)
{
    // applyChange() below takes a Busy of its own, so the tally goes from 0 to 1 during the
    // permission request, to 2 during the save, and back to 0 at the end. It counts pieces of
    // work, not taps; compare it with 0 to learn whether the tab is idle.
    const Busy busy(tally);
    try {
        // An absent service is turned into an exception so that it takes the same path as a
        // failing one: it is logged, and the setting is still written.
        if (!request)
            throw std::runtime_error("no notification service");
        QCoro::Task<bool> asking = request();
        const bool granted = co_await std::move(asking);
        if (!granted)
            Log::i(kSettingsTabTag, QStringLiteral("notifications not granted by the system"));
    } catch (...) {
        Log::w(kSettingsTabTag, QStringLiteral("notification permission: ") + describeError(std::current_exception()));
    }
    // This stands after the try block because C++ forbids co_await inside a catch handler, and
    // because a granted, a refused and a failed request all have to reach it.
    QCoro::Task<> applying =
        applyChange(tab, tally, settings, server, AppSettings::Changes{.notificationsEnabled = true});
    co_await std::move(applying);
}

// Takes work that has already been created and shows exactly one message at its end: the one
// attempt() returns on failure, or `done` when it returns none.
QCoro::Task<> runThenSay(QPointer<QWidget> tab, Tally tally, QCoro::Task<> work, QString failure, QString done)
{
    const Busy busy(tally);
    QCoro::Task<std::optional<QString>> attempting = settings_actions::attempt(std::move(work), std::move(failure));
    const std::optional<QString> failed = co_await std::move(attempting);
    if (failed)
        report(tab, failed);
    else
        report(tab, done);
}

// Takes a function rather than a task because a QCoro coroutine starts running as soon as it is
// called. A ready-made task would begin clearing records before the question was answered; reset()
// is called only once the answer is 1.
QCoro::Task<> confirmThenReset(QPointer<QWidget> tab, Tally tally, std::function<QCoro::Task<>()> reset)
{
    if (!tab)
        co_return;
    Dialog *dialog = openResetDialog(tab);
    dialog->setObjectName(QStringLiteral("confirmReset"));
    QCoro::Task<std::optional<QVariant>> answering = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(answering);
    if (!answer || answer->toInt() != 1)
        co_return;
    QCoro::Task<> running = runThenSay(tab, tally, reset(), QStringLiteral("Could not reset"),
                                       QStringLiteral("All transfer records cleared"));
    co_await std::move(running);
}

// Stands in for a clearing function that Deps leaves empty. It finishes at once, so the row still
// reports success, whereas calling an empty std::function would throw.
QCoro::Task<> clearedTask()
{
    co_return;
}

QWidget *header(const QString &title, QWidget *trailing = nullptr)
{
    return new SectionHeader(title, {}, trailing);
}

QWidget *footer()
{
    auto *box = new QWidget;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 36, 0, 40);
    col->setSpacing(8);
    auto *logo = new AppLogo(34);
    col->addWidget(logo, 0, Qt::AlignHCenter);
    col->addSpacing(4);
    for (const QString &text : {QStringLiteral("Murnavelle"), QStringLiteral("v1.0")}) {
        auto *label = new MonoLabel(text);
        label->align(Qt::AlignHCenter);
        col->addWidget(label);
    }
    return box;
}

} // namespace

// Each service is looked up when its function is called, not here, so building the tab with these
// does not itself reach for them.
SettingsTab::Deps SettingsTab::Deps::system()
{
    Deps d;
    d.computerName = [] { return DeviceInfo::instance().name(); };
    d.requestNotifications = [] { return Notifications::instance().requestPermission(); };
    d.clearPhotoCache = [] { return MediaLibrary::instance().clearCache(); };
    d.clearTransferRecords = [] { return AppDatabase::instance().clearAllTransferred(); };
    return d;
}

SettingsTab::SettingsTab(ProviderContainer &container) : SettingsTab(container, Deps::system()) {}

SettingsTab::SettingsTab(ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(std::move(deps)), m_bar(new AppBar(QStringLiteral("Settings"))),
      m_scroll(new QScrollArea)
{
    setObjectName(QStringLiteral("settingsTab"));
    // The watches come first because the rows below take their starting values from state(). The
    // server is merely read, not watched: no row shows it, and it is only passed on to the
    // actions.
    m_settings = m_container.watch(settingsProvider);
    m_rules = m_container.watch(rulesProvider);
    m_net = m_container.watch(netStatusProvider);
    m_password = m_container.watch(serverPasswordProvider);
    m_fullDiskAccess = m_container.watch(fullDiskAccessProvider);
    m_server = &m_container.read(serverProvider);

    const AppSettings &s = m_settings->state();
    QList<QWidget *> rows;
    // The lambda captures `rows` by reference and is used only within the constructor. The inner
    // callback outlives it and therefore holds its own copy of `make`. The name given here must
    // also have a branch in refresh().
    auto aSwitch = [&](const QString &name, IconGlyph icon, const QString &title, const QString &subtitle, bool value,
                       std::function<AppSettings::Changes(bool)> make) {
        auto *sw = new SettingSwitch(icon, title, subtitle, value, [this, make](bool on) { change(make(on)); });
        m_switches.insert(name, sw);
        addSlot(rows, name, sw);
    };

    addSlot(rows, QStringLiteral("thisDevice"), header(QStringLiteral("This device")));
    // Slots added without a view stay empty until refresh() fills them through place(). Adding
    // them here fixes their position, since the order of the addSlot() calls is the order on the
    // page.
    addSlot(rows, QStringLiteral("deviceName"));
    addSlot(rows, QStringLiteral("connection"));
    addSlot(rows, QStringLiteral("fullDiskAccess"));

    addSlot(rows, QStringLiteral("transfers"), header(QStringLiteral("Transfers")));
    aSwitch(QStringLiteral("allowCellular"), glyph::signal, QStringLiteral("Allow cellular transfers"),
            QStringLiteral("Off means Wi-Fi only"), s.allowCellular(),
            [](bool on) { return AppSettings::Changes{.allowCellular = on}; });
    aSwitch(QStringLiteral("iphoneWifi"), glyph::iphone, QStringLiteral("Reach iPhones over Wi-Fi"),
            platform_texts::kIPhoneWifiNote.toString(), s.iphoneWifi(),
            [](bool on) { return AppSettings::Changes{.iphoneWifi = on}; });
    aSwitch(QStringLiteral("skipAlreadyTransferred"), glyph::filter, QStringLiteral("Skip files already sent"),
            QStringLiteral("Tracked per destination, so nothing goes twice"), s.skipAlreadyTransferred(),
            [](bool on) { return AppSettings::Changes{.skipAlreadyTransferred = on}; });

    // The slider patches at every step, so the setting is saved while the thumb moves.
    auto *sliderBox = new QWidget;
    auto *sliderRow = new QHBoxLayout(sliderBox);
    sliderRow->setContentsMargins(0, 0, 0, 0);
    sliderRow->setSpacing(12);
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("concurrencySlider"));
    m_slider->setRange(1, 6);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(1);
    m_slider->setFixedWidth(160);
    // The starting value is set before valueChanged is connected; the other way round, building
    // the tab could already save a setting.
    m_slider->setValue(s.concurrency());
    m_sliderValue = new MonoValue(QString::number(s.concurrency()), std::nullopt, 13, 700);
    m_sliderValue->setMinimumWidth(14);
    sliderRow->addWidget(m_slider);
    sliderRow->addWidget(m_sliderValue);
    // The number beside the slider changes at once, without waiting for the save. When the saved
    // value comes back, refresh() finds the slider already there and leaves it alone.
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        m_sliderValue->setText(QString::number(value));
        change({.concurrency = value});
    });
    addSlot(rows, QStringLiteral("concurrency"),
            new SettingTile(glyph::speed, QStringLiteral("Parallel uploads"), {}, std::nullopt, sliderBox));
    aSwitch(QStringLiteral("confirmDeletions"), glyph::bin, QStringLiteral("Confirm before deleting originals"), {},
            s.confirmDeletions(), [](bool on) { return AppSettings::Changes{.confirmDeletions = on}; });

    addSlot(rows, QStringLiteral("autotransfer"));
    addSlot(rows, QStringLiteral("automaticTransfers"));
    addSlot(rows, QStringLiteral("backgroundNote"), new SettingNote(platform_texts::kBackgroundBehaviour.toString()));

    addSlot(rows, QStringLiteral("receiving"), header(QStringLiteral("Receiving")));
    aSwitch(QStringLiteral("discoverable"), glyph::eye, QStringLiteral("Visible to nearby devices"),
            QStringLiteral("Announces this device while receiving is on"), s.discoverable(),
            [](bool on) { return AppSettings::Changes{.discoverable = on}; });
    // One row for good: a switch made again on each toggle would never be seen to slide.
    aSwitch(QStringLiteral("shareLibrary"), glyph::photoLibrary, QStringLiteral("Share library with computers"),
            settings_rows::shareLibrarySubtitle(s, m_password->state()), s.shareLibrary(),
            [](bool on) { return AppSettings::Changes{.shareLibrary = on}; });
    addSlot(rows, QStringLiteral("serverPort"));
    aSwitch(QStringLiteral("serverRequiresPassword"), glyph::lock, QStringLiteral("Require a password"),
            QStringLiteral("Anyone on the network can otherwise browse it"), s.serverRequiresPassword(),
            [](bool on) { return AppSettings::Changes{.serverRequiresPassword = on}; });
    addSlot(rows, QStringLiteral("serverUsername"));
    addSlot(rows, QStringLiteral("serverPassword"));

    addSlot(rows, QStringLiteral("appearance"), header(QStringLiteral("Appearance")));
    m_look = new LookPicker(s.look(), [this](AppLook look) { change({.look = look}); });
    addSlot(rows, QStringLiteral("look"), m_look);
    m_theme = new ThemeSegments(s.themeMode(), [this](AppThemeMode mode) { change({.themeMode = mode}); });
    addSlot(rows, QStringLiteral("theme"),
            new SettingTile(glyph::palette, QStringLiteral("Theme"), {}, std::nullopt, m_theme));
    {
        // Built without aSwitch() because switching on must go through the permission request in
        // setNotifications() instead of straight to change(). It still joins m_switches so that
        // refresh() keeps it current.
        auto *sw = new SettingSwitch(glyph::bell, QStringLiteral("Notifications"),
                                     QStringLiteral("Progress, and a summary when a job finishes"),
                                     s.notificationsEnabled(), [this](bool on) { setNotifications(on); });
        m_switches.insert(QStringLiteral("notifications"), sw);
        addSlot(rows, QStringLiteral("notifications"), sw);
    }

    addSlot(rows, QStringLiteral("maintenance"), header(QStringLiteral("Maintenance")));
    addSlot(rows, QStringLiteral("diagnostics"),
            new SettingTile(glyph::terminal, QStringLiteral("Diagnostics log"),
                            QStringLiteral("What the transfer engine actually did"), std::nullopt, nullptr,
                            [this] { openDiagnostics(); }));
    addSlot(rows, QStringLiteral("clearCache"),
            new SettingTile(glyph::cleaning, QStringLiteral("Clear photo cache"),
                            QStringLiteral("Frees space used by thumbnails and temp copies"), std::nullopt, nullptr,
                            [this] { clearCache(); }));
    addSlot(rows, QStringLiteral("resetRecords"),
            new SettingTile(glyph::reset, QStringLiteral("Reset all transfer records"),
                            QStringLiteral("Every destination will treat all media as new"), std::nullopt, nullptr,
                            [this] { confirmReset(); }, /*danger=*/true));
    addSlot(rows, QStringLiteral("footer"), footer());

    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 8, 0, 0);
    col->setSpacing(0);
    // The loop pairs the two lists by index, so revealed[i] has to be the wrapper of rows[i]. The
    // holder's object name, set in addSlot(), leads back to the slot.
    const QList<Reveal *> revealed = Stagger::list(rows);
    for (int i = 0; i < revealed.size(); ++i) {
        const QString name = rows[i]->objectName();
        m_slots[name].reveal = revealed[i];
        col->addWidget(revealed[i]);
    }
    col->addStretch(1);
    // Runs after the reveals are stored, because the username and password rows are hidden through
    // them, and before the column is put into the scroll area, so the empty slots have their views
    // by then.
    refresh();

    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    auto *centre = new QVBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(new ContentWidth(column, ContentWidths::list));
    // QScrollArea wants the widget's layout in place before setWidget(), so the holder is
    // completed first. The scroll area then owns it.
    m_scroll->setWidget(holder);

    // The bar and the scroll area were created without a parent; adding them to this layout makes
    // the tab their owner.
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(m_bar);
    page->addWidget(m_scroll, 1);

    // All five providers lead to the same full refresh(). That stays cheap because place() leaves
    // a row alone when its key has not changed.
    for (ProviderBase *provider : std::initializer_list<ProviderBase *>{
             m_settings.get(), m_rules.get(), m_net.get(), m_password.get(), m_fullDiskAccess.get()})
        connect(provider, &ProviderBase::changed, this, &SettingsTab::refresh);
}

SettingsTab::~SettingsTab() = default;

// Names must be unique: a second slot under the same name would replace the first in m_slots,
// leaving the earlier holder in the list but out of reach of place() and row().
void SettingsTab::addSlot(QList<QWidget *> &rows, const QString &name, QWidget *view)
{
    Slot slot;
    slot.holder = new QWidget;
    slot.holder->setObjectName(name);
    auto *lay = new QVBoxLayout(slot.holder);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    if (view) {
        lay->addWidget(view);
        slot.view = view;
    }
    m_slots.insert(name, slot);
    rows << slot.holder;
}

// Puts a fresh view into a slot when its key differs from the last one. The key therefore has to
// cover whatever the view displays: a value missing from it can change without the row following.
// `build` is called here at once or not at all, so it may capture the caller's locals by
// reference.
void SettingsTab::place(const QString &name, const QString &key, const std::function<QWidget *()> &build)
{
    // The name must have gone through addSlot(); an unknown one would create a slot with no
    // holder. `build` must not add slots, since growing the hash would invalidate this reference.
    Slot &slot = m_slots[name];
    // The view is tested as well as the key because a new slot's key is empty. With an empty
    // username the keys match on the first call, and the row would otherwise never be built.
    if (slot.view && slot.key == key)
        return;
    // A row made again keeps the keyboard on it, and the list stays where it is.
    KeepPlace keep(slot.holder);
    QPointer<QWidget> old = slot.view;
    slot.key = key;
    slot.view = build();
    slot.holder->layout()->addWidget(slot.view);
    if (old) {
        slot.holder->layout()->removeWidget(old);
        // The new view is shown before the old one is hidden, so the place is not empty in between
        // and restore() works with a view already on show.
        if (slot.holder->isVisible())
            slot.view->show();
        keep.restore(old);
        old->hide();
        // Deletion waits for the event loop, so a handler of the old view that is still on the
        // call stack does not lose its object.
        old->deleteLater();
    }
}

QWidget *SettingsTab::row(const QString &name) const
{
    // Uses constFind() because operator[] on a non-const hash would add an empty slot for an
    // unknown name. The view returned may be replaced by the next refresh(), so callers should ask
    // again rather than keep it.
    const auto it = m_slots.constFind(name);
    return it == m_slots.constEnd() ? nullptr : it->view;
}

bool SettingsTab::rowShown(const QString &name) const
{
    const auto it = m_slots.constFind(name);
    if (it == m_slots.constEnd())
        return false;
    const QWidget *outer = it->reveal ? static_cast<QWidget *>(it->reveal) : it->holder;
    // isHidden() tells whether this widget itself was hidden. isVisible() would also be false
    // whenever the tab or a parent is not on screen.
    return !outer->isHidden();
}

void SettingsTab::refresh()
{
    // Holding the snapshot keeps `s` valid to the end of the function, even if the controller
    // moves on to a new state meanwhile.
    const std::shared_ptr<const AppSettings> held = m_settings->snapshot();
    const AppSettings &s = *held;
    const QList<AutoTransferRule> rules = m_rules->state();
    const QString password = m_password->state();
    const AsyncValue<NetStatus> &net = m_net->state();
    const std::optional<NetStatus> status = net.value;
    const AsyncValue<bool> &access = m_fullDiskAccess->state();
    // Three cases: a value is passed on as it is, an error counts as not granted, and a check that
    // has produced neither stays empty, so the row can tell "unknown" from "no".
    std::optional<bool> granted;
    if (access.hasValue())
        granted = *access.value;
    else if (access.hasError())
        granted = false;

    // This outer lambda may hold `s` by reference because place() runs it before returning. The
    // tap handler inside lives as long as the tile and so captures only `this`.
    place(QStringLiteral("deviceName"), s.deviceName(), [this, &s] {
        return new SettingTile(glyph::phone, QStringLiteral("Device name"), QStringLiteral("How other phones see this one"),
                               s.deviceName(), nullptr, [this] { editDeviceName(); });
    });
    const QString netSubtitle = settings_rows::connectionSubtitle(status);
    const QString netValue = settings_rows::connectionValue(status);
    // The line break keeps the two parts apart in the key: without it "ab" with "c" and "a" with
    // "bc" would give the same key, and the row would not be rebuilt.
    place(QStringLiteral("connection"), netSubtitle + u'\n' + netValue, [&] {
        return new SettingTile(glyph::wifi, QStringLiteral("Connection"), netSubtitle, netValue);
    });
    // No tap here: the system has no such permission to open.
    place(QStringLiteral("fullDiskAccess"), settings_rows::fullDiskAccessValue(granted), [&] {
        return new SettingTile(glyph::specialFolder, QStringLiteral("Full Disk Access"),
                               settings_rows::fullDiskAccessSubtitle(granted),
                               settings_rows::fullDiskAccessValue(granted));
    });

    for (auto it = m_switches.constBegin(); it != m_switches.constEnd(); ++it) {
        const QString &name = it.key();
        // Each name in m_switches needs a branch below. A switch without one would keep this false
        // and be turned off at the next refresh.
        bool on = false;
        if (name == u"allowCellular")
            on = s.allowCellular();
        else if (name == u"iphoneWifi")
            on = s.iphoneWifi();
        else if (name == u"skipAlreadyTransferred")
            on = s.skipAlreadyTransferred();
        else if (name == u"confirmDeletions")
            on = s.confirmDeletions();
        else if (name == u"discoverable")
            on = s.discoverable();
        else if (name == u"shareLibrary")
            on = s.shareLibrary();
        else if (name == u"serverRequiresPassword")
            on = s.serverRequiresPassword();
        else if (name == u"notifications")
            on = s.notificationsEnabled();
        if (it.value()->value() != on)
            it.value()->setValue(on);
    }
    // A thumb being dragged is left alone: if the user is already at 5 when the saved 3 arrives,
    // the slider stays at 5 instead of jumping back under the finger.
    if (m_slider->value() != s.concurrency() && !m_slider->isSliderDown()) {
        // Blocked so that showing a saved value does not save it again through valueChanged. The
        // same signal normally updates the number, which is why the text is set by hand below.
        const QSignalBlocker quiet(m_slider);
        m_slider->setValue(s.concurrency());
        m_sliderValue->setText(QString::number(s.concurrency()));
    }

    const QString activeLabel = settings_rows::autotransferLabel(rules);
    place(QStringLiteral("autotransfer"), activeLabel, [&] {
        auto *label = new MonoLabel(activeLabel);
        label->setObjectName(QStringLiteral("activeCount"));
        if (!rules.isEmpty())
            label->strong(true).accent(true);
        return header(QStringLiteral("Autotransfer"), label);
    });
    const QString rulesText = settings_rows::rulesSubtitle(rules);
    place(QStringLiteral("automaticTransfers"), rulesText, [&] {
        return new SettingTile(glyph::bolt, QStringLiteral("Automatic transfers"), rulesText, std::nullopt, nullptr,
                               [this] { openRules(); });
    });

    // This row is never rebuilt, so its subtitle is set directly; it depends on the password as
    // well as on the settings.
    m_switches.value(QStringLiteral("shareLibrary"))->setSubtitle(settings_rows::shareLibrarySubtitle(s, password));
    const QString port = QString::number(s.serverPort());
    place(QStringLiteral("serverPort"), port, [&] {
        return new SettingTile(glyph::ethernet, QStringLiteral("Receive port"), {}, port, nullptr,
                               [this] { editPort(); });
    });
    place(QStringLiteral("serverUsername"), s.serverUsername(), [&] {
        return new SettingTile(glyph::person, QStringLiteral("Receive username"), {}, s.serverUsername(), nullptr,
                               [this] { editUserName(); });
    });
    const QString passwordValue = settings_rows::passwordValue(password);
    const QString passwordNote = settings_rows::passwordSubtitle(password, m_password->unreadable());
    place(QStringLiteral("serverPassword"), passwordValue + passwordNote, [&] {
        return new SettingTile(glyph::key, QStringLiteral("Receive password"), passwordNote, passwordValue, nullptr,
                               [this] { editPassword(); });
    });
    for (const QString &name : {QStringLiteral("serverUsername"), QStringLiteral("serverPassword")}) {
        const Slot &slot = m_slots[name];
        // The Reveal is what the column holds, so hiding it makes the layout close the gap. Both
        // rows are still kept current by place() while hidden and are up to date when they return.
        QWidget *outer = slot.reveal ? static_cast<QWidget *>(slot.reveal) : slot.holder;
        outer->setVisible(s.serverRequiresPassword());
    }

    m_look->setLook(s.look());
    m_theme->setMode(s.themeMode());
}

void SettingsTab::change(AppSettings::Changes changes)
{
    // `this` becomes a QPointer and m_work a shared copy as the coroutine's parameters are made,
    // so the task may go on after the tab is destroyed.
    launch(applyChange(this, m_work, m_settings.get(), m_server, std::move(changes)), kSettingsTabTag);
}

void SettingsTab::editDeviceName()
{
    // The field opens with the saved name; the computer's own name is only the hint, and is left
    // empty when Deps has no function for it.
    PromptSpec spec{QStringLiteral("Device name"), m_settings->state().deviceName(),
                    m_deps.computerName ? m_deps.computerName() : QString(), PromptKind::text};
    Accept accept = [](const QString &answer) -> std::optional<AppSettings::Changes> {
        const std::optional<QString> name = settings_rows::acceptedName(answer);
        if (!name)
            return std::nullopt;
        return AppSettings::Changes{.deviceName = *name};
    };
    launch(askAndChange(this, m_work, m_settings.get(), m_server, std::move(spec), std::move(accept)), kSettingsTabTag);
}

void SettingsTab::editPort()
{
    PromptSpec spec{QStringLiteral("Receive port"), QString::number(m_settings->state().serverPort()), {},
                    PromptKind::digits};
    // The digits kind does not filter the text, so acceptedPort() decides here; when it returns
    // none, the dialog's answer is dropped without a message and the port stays.
    Accept accept = [](const QString &answer) -> std::optional<AppSettings::Changes> {
        const std::optional<int> port = settings_rows::acceptedPort(answer);
        if (!port)
            return std::nullopt;
        return AppSettings::Changes{.serverPort = *port};
    };
    launch(askAndChange(this, m_work, m_settings.get(), m_server, std::move(spec), std::move(accept)), kSettingsTabTag);
}

void SettingsTab::editUserName()
{
    PromptSpec spec{QStringLiteral("Receive username"), m_settings->state().serverUsername(), {}, PromptKind::text};
    Accept accept = [](const QString &answer) -> std::optional<AppSettings::Changes> {
        const std::optional<QString> name = settings_rows::acceptedName(answer);
        if (!name)
            return std::nullopt;
        return AppSettings::Changes{.serverUsername = *name};
    };
    launch(askAndChange(this, m_work, m_settings.get(), m_server, std::move(spec), std::move(accept)), kSettingsTabTag);
}

void SettingsTab::editPassword()
{
    PromptSpec spec{QStringLiteral("Receive password"), m_password->state(), {}, PromptKind::password};
    launch(askPassword(this, m_work, m_password.get(), m_server, std::move(spec)), kSettingsTabTag);
}

void SettingsTab::setNotifications(bool on)
{
    // Switching off needs no permission and is saved directly; only switching on asks the system
    // first.
    if (!on) {
        change({.notificationsEnabled = false});
        return;
    }
    launch(enableNotifications(this, m_work, m_settings.get(), m_server, m_deps.requestNotifications), kSettingsTabTag);
}

void SettingsTab::clearCache()
{
    // The clearing is started right here, as this row asks no question; runThenSay() only follows
    // it to its end.
    QCoro::Task<> work = m_deps.clearPhotoCache ? m_deps.clearPhotoCache() : clearedTask();
    launch(runThenSay(this, m_work, std::move(work), QStringLiteral("Could not clear the cache"),
                      QStringLiteral("Cache cleared")),
           kSettingsTabTag);
}

void SettingsTab::confirmReset()
{
    // The function itself is handed on, not its task, so nothing is cleared before the dialog is
    // confirmed.
    std::function<QCoro::Task<>()> reset = m_deps.clearTransferRecords;
    if (!reset)
        reset = clearedTask;
    launch(confirmThenReset(this, m_work, std::move(reset)), kSettingsTabTag);
}

void SettingsTab::openRules()
{
    AutoTransferScreen::open(this, m_container);
}

void SettingsTab::openDiagnostics()
{
    // Looked up before the screen is created, so that giving up here leaves no screen without an
    // owner.
    Navigator *navigator = rootNavigator(this);
    if (!navigator) {
        Log::w(kSettingsTabTag, QStringLiteral("no navigator to open the diagnostics screen"));
        return;
    }
    auto *screen = new DiagnosticsScreen;
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(screen, DiagnosticsScreen::title());
    // Nothing waits for the screen to close, and whatever it answers is not used.
    Q_UNUSED(pushed);
}

} // namespace mv
