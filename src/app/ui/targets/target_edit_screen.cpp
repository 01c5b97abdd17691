#include "app/ui/targets/target_edit_screen.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/data/stores/secure_store.h"
#include "app/services/platform/mac_system.h"
#include "app/services/transport/connection_test.h"
#include "app/state/common/app_providers.h"
#include "app/ui/targets/editor_page.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/targets/target_kind_picker.h"
#include "app/ui/targets/template_editor_screen.h"
#include "app/ui/widgets/focus_order.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace mv {

namespace {

QVBoxLayout *editColumn(QWidget *w, QMargins margins = {}, int spacing = 0)
{
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(margins);
    col->setSpacing(spacing);
    return col;
}

// A card with a header over its rows.
AppCard *headedCard(const QString &title, QWidget *rows)
{
    auto *inner = new QWidget;
    auto *col = editColumn(inner);
    col->addWidget(new CardHeader(title));
    col->addWidget(rows);
    return new AppCard(inner, QMargins(0, 0, 0, 8));
}

// A row with a title, an optional subtitle and a switch; a tap anywhere on it flips the value.
class SwitchRow : public QWidget {
public:
    SwitchRow(const QString &title, const QString &subtitle, bool value, std::function<void(bool)> onChanged)
        : m_on(value), m_onChanged(std::move(onChanged))
    {
        auto *col = editColumn(this);
        m_switch = new Switch(value);
        m_switch->setOnToggled([this](bool on) { flip(on); });
        // The row is the control the keyboard reaches.
        m_switch->setFocusPolicy(Qt::NoFocus);
        col->addWidget(new AppRow(nullptr, title, subtitle, nullptr, m_switch, [this] { flip(!m_on); }, true));
    }
    bool value() const { return m_on; }

private:
    void flip(bool on)
    {
        m_on = on;
        m_switch->setOn(on);
        m_onChanged(on);
    }
    bool m_on;
    Switch *m_switch;
    std::function<void(bool)> m_onChanged;
};

QComboBox *qualityBox(TransferQuality value, std::function<void(TransferQuality)> onChanged)
{
    auto *box = new QComboBox;
    for (TransferQuality q : enumValues<TransferQuality>())
        box->addItem(label(q), static_cast<int>(q));
    box->setCurrentIndex(static_cast<int>(value));
    QObject::connect(box, &QComboBox::activated, box,
                     [box, onChanged](int index) { onChanged(static_cast<TransferQuality>(box->itemData(index).toInt())); });
    return box;
}

QWidget *labelledRow(const QString &title, QWidget *control)
{
    auto *w = new QWidget;
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(20, 8, 20, 8);
    row->addWidget(new TextLabel(title, AppText::rowTitle, &AppPalette::text), 1);
    row->addWidget(control);
    return w;
}

} // namespace

// The tappable card that shows the kind and opens the picker.
class KindCard : public QWidget {
public:
    KindCard(std::function<void()> onTap) : m_onTap(std::move(onTap)) { m_col = editColumn(this); }
    void setKind(TargetKind kind)
    {
        QPointer<AppCard> old = m_card;
        KeepPlace place(this);
        auto *inner = new QWidget;
        auto *row = new QHBoxLayout(inner);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(14);
        row->addWidget(new TargetIcon(kind, 44));
        auto *text = new QWidget;
        auto *col = editColumn(text, {}, 3);
        col->addWidget(new KindCode(kind));
        col->addWidget(new TextLabel(label(kind), AppText::rowTitle, &AppPalette::text));
        auto *desc = new TextLabel(description(kind), AppText::small, &AppPalette::muted);
        desc->setMaxLines(2);
        col->addWidget(desc);
        row->addWidget(text, 1);
        row->addWidget(new IconView(AppIcons::swap, 20));
        m_card = new AppCard(inner, QMargins(16, 14, 16, 14), m_onTap);
        m_card->setObjectName(QStringLiteral("kindCard"));
        if (old) {
            delete m_col->replaceWidget(old, m_card);
            m_card->show();
            place.restore(old);
            // The tap that led here came from it: it goes once that is done.
            old->hide();
            old->deleteLater();
        } else {
            m_col->addWidget(m_card);
        }
    }
    AppCard *card() const { return m_card; }

private:
    std::function<void()> m_onTap;
    QVBoxLayout *m_col;
    QPointer<AppCard> m_card;
};

// The outcome of the last test: accent when it passed, danger when it failed.
class TestResultBox : public PaintedView {
public:
    TestResultBox()
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        m_icon = new IconView(AppIcons::checkCircleFill, 20);
        row->addWidget(m_icon, 0, Qt::AlignTop);
        auto *col = editColumn(nullptr, {}, 4);
        m_label = new MonoLabel(QString());
        m_label->strong(true);
        col->addWidget(m_label);
        m_message = new TextLabel(QString(), AppText::body, &AppPalette::text);
        m_message->setMaxLines(0);
        col->addWidget(m_message);
        row->addLayout(col, 1);
    }
    void show(bool passed, const QString &message)
    {
        m_passed = passed;
        m_icon->setIcon(passed ? AppIcons::checkCircleFill : AppIcons::errorFill);
        const ColorRole role = passed ? &AppPalette::accent : &AppPalette::danger;
        m_icon->setRole(role);
        m_label->role(role);
        m_label->setText(passed ? QStringLiteral("Reachable") : QStringLiteral("Failed"));
        m_message->setText(message);
        setVisible(true);
        update();
    }
    QString label() const { return m_label->text(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const Argb c = m_passed ? colors().accent : colors().danger;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(withAlpha(c, 0.3), 1));
        p.setBrush(withAlpha(c, 0.1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    bool m_passed = false;
    IconView *m_icon;
    MonoLabel *m_label;
    TextLabel *m_message;
};

TargetEditScreen::TargetEditScreen(ProviderContainer &container, std::optional<TransferTarget> target,
                                   MacSystem *system, QWidget *parent)
    // A new route is WebDAV over HTTPS: Basic credentials never go out over plain http.
    : TargetEditScreen(container, target ? *target : TransferTarget::blank(TargetKind::webdav).copyWith({.useTls = true}),
                       target ? Opening::edit : Opening::create, system, parent)
{
}

TargetEditScreen::TargetEditScreen(ProviderContainer &container, TransferTarget target, Opening opening,
                                   MacSystem *system, QWidget *parent)
    : QWidget(parent), m_container(container), m_system(system ? system : &MacSystem::instance()),
      m_t(std::move(target)), m_new(opening == Opening::create)
{
    auto *body = new QWidget;
    auto *col = editColumn(body, QMargins(20, 16, 20, 24), 16);

    m_kindCard = new KindCard([this] { pickKind(); });
    m_kindCard->setKind(m_t.kind());
    col->addWidget(m_kindCard);

    auto *connection = new QWidget;
    m_connection = editColumn(connection);
    col->addWidget(headedCard(QStringLiteral("Connection"), connection));
    buildConnection();

    // Organisation.
    auto *org = new QWidget;
    auto *orgCol = editColumn(org);
    auto templateRow = [this](const QString &title, bool folder, TextLabel **value) {
        *value = new TextLabel(QString(), AppText::mono.withSize(12), &AppPalette::muted);
        auto *row = new AppRow(nullptr, title, {}, *value, new RowChevron, [this, folder] { editTemplate(folder); }, true);
        row->setObjectName(folder ? QStringLiteral("folderTemplate") : QStringLiteral("filenameTemplate"));
        return row;
    };
    orgCol->addWidget(templateRow(QStringLiteral("Folder structure"), true, &m_folderTemplate));
    orgCol->addWidget(templateRow(QStringLiteral("File name"), false, &m_filenameTemplate));
    orgCol->addWidget(switchRow(QStringLiteral("Never overwrite"), QStringLiteral("Adds \u201c(2)\u201d instead of replacing a file"),
                                m_t.organize().avoidOverwrite(), [](const TransferTarget &t, bool on) {
                                    return t.copyWith({.organize = t.organize().copyWith({.avoidOverwrite = on})});
                                }));
    col->addWidget(headedCard(QStringLiteral("Organisation"), org));
    refreshOrganisation();

    // Media.
    auto *media = new QWidget;
    auto *mediaCol = editColumn(media);
    auto *wifi = qualityBox(m_t.wifiPhotoQuality(), [this](TransferQuality q) { set(m_t.copyWith({.wifiPhotoQuality = q})); });
    wifi->setObjectName(QStringLiteral("wifiQuality"));
    mediaCol->addWidget(labelledRow(QStringLiteral("Photo quality on Wi-Fi"), wifi));
    auto *cell = qualityBox(m_t.cellularPhotoQuality(),
                            [this](TransferQuality q) { set(m_t.copyWith({.cellularPhotoQuality = q})); });
    cell->setObjectName(QStringLiteral("cellularQuality"));
    mediaCol->addWidget(labelledRow(QStringLiteral("Photo quality on cellular"), cell));
    mediaCol->addWidget(switchRow(QStringLiteral("Include videos"), {}, m_t.transferVideos(),
                                  [](const TransferTarget &t, bool on) { return t.copyWith({.transferVideos = on}); }));
    mediaCol->addWidget(switchRow(QStringLiteral("Convert HEIC to JPEG"),
                                  QStringLiteral("Wider compatibility, slightly larger files"), m_t.convertHeicToJpeg(),
                                  [](const TransferTarget &t, bool on) { return t.copyWith({.convertHeicToJpeg = on}); }));
    mediaCol->addWidget(switchRow(QStringLiteral("Keep EXIF, GPS and IPTC"),
                                  QStringLiteral("Originals always keep everything. This applies when resizing."),
                                  m_t.keepExif(), [](const TransferTarget &t, bool on) { return t.copyWith({.keepExif = on}); }));
    mediaCol->addWidget(switchRow(QStringLiteral("Delete originals after transfer"),
                                  platform_texts::kDeleteOriginalsNote.toString(), m_t.deleteAfterTransfer(),
                                  [](const TransferTarget &t, bool on) { return t.copyWith({.deleteAfterTransfer = on}); }));
    col->addWidget(headedCard(QStringLiteral("Media"), media));

    // The connection test.
    m_test = new QPushButton;
    m_test->setProperty("variant", QStringLiteral("outlined"));
    m_test->setObjectName(QStringLiteral("testConnection"));
    setButtonIcon(m_test, AppIcons::networkCheck, &AppPalette::text);
    connect(m_test, &QPushButton::clicked, this, [this] { runTest(); });
    col->addWidget(m_test);
    m_result = new TestResultBox;
    m_result->setObjectName(QStringLiteral("testResult"));
    col->addWidget(m_result);
    refreshTestSection();

    if (!m_new) {
        auto *danger = new QWidget;
        auto *dcol = editColumn(danger);
        auto *reset = new AppRow(nullptr, QStringLiteral("Reset transferred files"),
                                 QStringLiteral("Forget what was already sent, so everything counts as new"), nullptr,
                                 nullptr, [this] { resetTransferred(); }, true);
        reset->setObjectName(QStringLiteral("resetTransferred"));
        dcol->addWidget(reset);
        auto *divider = new DividerLine;
        divider->setObjectName(QStringLiteral("divider"));
        dcol->addWidget(divider);
        auto *title = new TextLabel(QStringLiteral("Delete destination"), AppText::rowTitle, &AppPalette::danger);
        auto *delRow = new InkView;
        auto *drow = new QHBoxLayout(delRow);
        drow->setContentsMargins(20, 14, 20, 14);
        drow->addWidget(title);
        delRow->setOnTap([this] { remove(); });
        delRow->setObjectName(QStringLiteral("deleteDestination"));
        dcol->addWidget(delRow);
        m_danger = headedCard(QStringLiteral("Danger zone"), danger);
        col->addWidget(m_danger);
    }
    col->addStretch(1);

    QHBoxLayout *bar = layOutEditorPage(this, body);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setProperty("variant", QStringLiteral("outlined"));
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { closePage(); });
    bar->addWidget(cancel, 1);
    m_save = new QPushButton(m_new ? QStringLiteral("Create route") : QStringLiteral("Save changes"));
    m_save->setObjectName(QStringLiteral("save"));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    bar->addWidget(m_save, 2);
}

TargetEditScreen::~TargetEditScreen() = default;

TargetEditorPage targetEditorPage(ProviderContainer &container)
{
    return [&container](const std::optional<TransferTarget> &target) -> QWidget * {
        if (!target)
            return new TargetEditScreen(container, target);
        // One that was never saved (a blank of a kind) is made, not edited: no danger
        // zone, and its button creates it.
        const QList<TransferTarget> saved = container.read(targetsProvider).state();
        const bool known = std::any_of(saved.begin(), saved.end(),
                                       [&](const TransferTarget &t) { return t.id() == target->id(); });
        return new TargetEditScreen(container, *target, known ? TargetEditScreen::Opening::edit : TargetEditScreen::Opening::create);
    };
}

QString TargetEditScreen::pageTitle() const
{
    return m_new ? QStringLiteral("New route") : m_t.name();
}

void TargetEditScreen::set(const TransferTarget &copy)
{
    m_t = copy;
    m_testMessage.reset();
    refreshTitle();
    refreshTestSection();
    refreshOrganisation();
    Q_EMIT changed();
}

void TargetEditScreen::refreshTitle()
{
    if (Navigator *nav = rootNavigator(this))
        nav->setPageTitle(this, pageTitle());
}

void TargetEditScreen::refreshOrganisation()
{
    const QString folder = m_t.organize().folderTemplate();
    m_folderTemplate->setText(folder.isEmpty() ? QStringLiteral("No subfolders") : folder);
    m_filenameTemplate->setText(m_t.organize().filenameTemplate());
}

void TargetEditScreen::refreshTestSection()
{
    // Busy, it keeps the focus for when the result is in (not Cancel, next in line).
    setEnabledKeepingFocus(m_test, !m_testing);
    m_test->setText(m_testing ? QStringLiteral("Testing\u2026") : QStringLiteral("Test connection"));
    setButtonBusy(m_test, m_testing);
    if (m_testMessage)
        m_result->show(m_testPassed, *m_testMessage);
    else
        m_result->setVisible(false);
}

// ---- kind ----

void TargetEditScreen::pickKind()
{
    kindTask(QPointer<TargetEditScreen>(this));
}

QCoro::Task<> TargetEditScreen::kindTask(QPointer<TargetEditScreen> self)
{
    QCoro::Task<std::optional<TargetKind>> picking = showTargetKindPicker(self);
    const std::optional<TargetKind> kind = co_await std::move(picking);
    if (self && kind)
        self->applyKind(*kind);
}

void TargetEditScreen::applyKind(TargetKind kind)
{
    QString basePath = QStringLiteral("/");
    if (kind == TargetKind::s3 || kind == TargetKind::peer)
        basePath = QString();
    else if (kind == TargetKind::drive)
        basePath = QStringLiteral("Murnavelle");
    TransferTarget next = m_t.copyWith({.kind = kind,
                                        .port = TransferTarget::defaultPortFor(kind),
                                        .basePath = basePath,
                                        .useTls = kind == TargetKind::webdav});
    if (m_new)
        next = next.copyWith({.name = label(kind)});
    set(next);
    m_kindCard->setKind(kind);
    m_replacingKey = false;
    buildConnection();
}

// ---- the Connection card ----

QWidget *TargetEditScreen::textField(const QString &label, const QString &value, const QString &hint, bool obscured,
                                     std::function<TransferTarget(const TransferTarget &, const QString &)> store)
{
    auto *f = new TextField(label.toUpper(), hint);
    f->setObjectName(QStringLiteral("field:") + label + QLatin1Char(':') + toName(m_t.kind()));
    f->setText(value);
    if (obscured)
        f->edit()->setEchoMode(QLineEdit::Password);
    f->edit()->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                                   (obscured ? Qt::ImhSensitiveData : Qt::ImhNone));
    // The stored value may be trimmed; what the user typed stays in the field as typed.
    connect(f->edit(), &QLineEdit::textEdited, this, [this, store](const QString &text) { set(store(m_t, text)); });
    m_fields.insert(label, f);
    return f;
}

QWidget *TargetEditScreen::portField()
{
    auto *f = new TextField(QStringLiteral("PORT"));
    f->setObjectName(QStringLiteral("number:Port:") + toName(m_t.kind()));
    f->setText(m_t.port() == 0 ? QString() : QString::number(m_t.port()));
    f->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
    connect(f->edit(), &QLineEdit::textEdited, this, [this](const QString &text) {
        bool ok = false;
        const int port = text.trimmed().toInt(&ok);
        set(m_t.copyWith({.port = ok ? port : 0}));
    });
    m_fields.insert(QStringLiteral("Port"), f);
    return f;
}

QWidget *TargetEditScreen::switchRow(const QString &title, const QString &subtitle, bool value,
                                     std::function<TransferTarget(const TransferTarget &, bool)> store)
{
    auto *row = new SwitchRow(title, subtitle, value, [this, store](bool on) { set(store(m_t, on)); });
    row->setObjectName(QStringLiteral("switch:") + title);
    return row;
}

void TargetEditScreen::buildConnection()
{
    // The keyboard stays where it was, on whatever now stands there, and the page does
    // not move.
    KeepPlace place(m_connection->parentWidget());
    QPointer<QWidget> old = m_connectionBody;
    m_fields.clear();
    m_folderText = nullptr;
    m_driveChooser = nullptr;
    m_connectionBody = new QWidget;
    auto *col = editColumn(m_connectionBody, QMargins(20, 4, 20, 12), 4);
    const TargetKind k = m_t.kind();
    using C = TransferTarget::Changes;
    col->addWidget(textField(QStringLiteral("Display name"), m_t.name(), {}, false,
                             [](const TransferTarget &t, const QString &s) { return t.copyWith({.name = s}); }));
    if (needsHost(k)) {
        const bool dav = k == TargetKind::webdav;
        col->addWidget(textField(dav ? QStringLiteral("Server URL or host") : QStringLiteral("Host"), m_t.host(),
                                 dav ? QStringLiteral("https://cloud.example.com/remote.php/dav/files/me")
                                     : QStringLiteral("192.168.1.20"),
                                 false, [](const TransferTarget &t, const QString &s) {
                                     return t.copyWith(C{.host = s.trimmed()});
                                 }));
        col->addWidget(portField());
    }
    if (k == TargetKind::s3) {
        col->addWidget(textField(QStringLiteral("Bucket"), m_t.bucket(), {}, false,
                                 [](const TransferTarget &t, const QString &s) { return t.copyWith(C{.bucket = s.trimmed()}); }));
        col->addWidget(textField(QStringLiteral("Region"), m_t.region(), QStringLiteral("us-east-1"), false,
                                 [](const TransferTarget &t, const QString &s) { return t.copyWith(C{.region = s.trimmed()}); }));
        col->addWidget(textField(QStringLiteral("Endpoint (leave empty for Amazon S3)"), m_t.endpoint(),
                                 QStringLiteral("s3.storage.example.com"), false, [](const TransferTarget &t, const QString &s) {
                                     return t.copyWith(C{.endpoint = s.trimmed()});
                                 }));
    }
    const bool peerLike = k == TargetKind::peer || k == TargetKind::computer;
    auto username = [](const TransferTarget &t, const QString &s) { return t.copyWith(C{.username = s.trimmed()}); };
    auto password = [](const TransferTarget &t, const QString &s) { return t.copyWith(C{.password = s}); };
    if (needsCredentials(k) && k != TargetKind::dropbox)
        col->addWidget(textField(k == TargetKind::s3 ? QStringLiteral("Access key ID") : QStringLiteral("Username"),
                                 m_t.username(), {}, false, username));
    if (needsCredentials(k)) {
        QString label = QStringLiteral("Password");
        if (k == TargetKind::s3)
            label = QStringLiteral("Secret access key");
        else if (k == TargetKind::dropbox)
            label = QStringLiteral("Access token");
        col->addWidget(textField(label, m_t.password(), {}, true, password));
    }
    if (peerLike) {
        col->addWidget(textField(QStringLiteral("Receive username"), m_t.username(), {}, false, username));
        col->addWidget(textField(QStringLiteral("Receive password (blank if none)"), m_t.password(), {}, true, password));
    }
    if (k == TargetKind::drive)
        col->addWidget(driveSection());
    if (k == TargetKind::sftp)
        col->addWidget(privateKeyRow());
    auto basePath = [](const TransferTarget &t, const QString &s) { return t.copyWith(C{.basePath = s.trimmed()}); };
    if (k == TargetKind::localFolder)
        col->addWidget(folderRow());
    else if (k == TargetKind::s3)
        col->addWidget(textField(QStringLiteral("Key prefix"), m_t.basePath(), QStringLiteral("phone-backup"), false, basePath));
    else if (k == TargetKind::drive)
        col->addWidget(textField(QStringLiteral("Folder in My Drive"), m_t.basePath(), QStringLiteral("Murnavelle"), false,
                                 basePath));
    else
        col->addWidget(textField(QStringLiteral("Remote folder"), m_t.basePath(), QStringLiteral("/Photos"), false, basePath));
    if (k == TargetKind::s3)
        col->addWidget(iamPolicyRow());
    const QString lanNote = QStringLiteral("Strongly recommended outside your own LAN");
    auto tls = [](const TransferTarget &t, bool on) { return t.copyWith({.useTls = on}); };
    // This card's column insets its rows already: a switch row here adds no inset of its own.
    auto flush = [](QWidget *row) {
        if (auto *inner = row->findChild<AppRow *>()) {
            const QMargins m = inner->layout()->contentsMargins();
            inner->layout()->setContentsMargins(0, m.top(), 0, m.bottom());
        }
        return row;
    };
    if (k == TargetKind::ftp)
        col->addWidget(flush(switchRow(QStringLiteral("Use FTPS (explicit TLS)"), lanNote, m_t.useTls(), tls)));
    if (k == TargetKind::webdav)
        col->addWidget(flush(switchRow(QStringLiteral("Use HTTPS"), lanNote, m_t.useTls(), tls)));
    if (k == TargetKind::ftp)
        col->addWidget(flush(switchRow(QStringLiteral("Passive mode"), QStringLiteral("Leave on unless your server needs active FTP"),
                                 m_t.passiveFtp(), [](const TransferTarget &t, bool on) { return t.copyWith({.passiveFtp = on}); })));
    if (old) {
        // In the old one's place; the control that asked for the rebuild may be in the
        // old one: it goes when its signal is done.
        delete m_connection->replaceWidget(old, m_connectionBody);
        m_connectionBody->show();
        place.restore(old);
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    } else {
        m_connection->addWidget(m_connectionBody);
    }
}

QStringList TargetEditScreen::connectionRows() const
{
    QStringList rows;
    QLayout *lay = m_connectionBody->layout();
    for (int i = 0; i < lay->count(); ++i) {
        const QWidget *w = lay->itemAt(i)->widget();
        if (!w)
            continue;
        const QString name = w->objectName();
        if (name.startsWith(QLatin1String("field:")) || name.startsWith(QLatin1String("number:")))
            rows << name.section(QLatin1Char(':'), 1, 1);
        else if (name.startsWith(QLatin1String("switch:")))
            rows << name.mid(7);
        else
            rows << name;
    }
    return rows;
}

// ---- validation, test, save, delete, reset ----

namespace {

// Empty (port 0) or a whole number 1–65535.
bool portTextValid(const QString &text)
{
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return true;
    bool ok = false;
    const int port = typed.toInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

} // namespace

bool TargetEditScreen::validate()
{
    bool ok = true;
    auto check = [&](const QString &label, bool failed, const QString &error) {
        if (TextField *f = m_fields.value(label)) {
            f->setError(failed ? error : QString());
            ok = ok && !failed;
        }
    };
    check(QStringLiteral("Display name"), m_t.name().trimmed().isEmpty(), QStringLiteral("Give it a name"));
    check(QStringLiteral("Host"), m_t.host().trimmed().isEmpty(), QStringLiteral("Required"));
    check(QStringLiteral("Server URL or host"), m_t.host().trimmed().isEmpty(), QStringLiteral("Required"));
    check(QStringLiteral("Bucket"), m_t.bucket().trimmed().isEmpty(), QStringLiteral("Required"));
    // Socket code keeps 16 bits of a port: a larger one would reach another port. The
    // typed text is checked, as a number too long for an int reads as none (port 0).
    if (const TextField *port = m_fields.value(QStringLiteral("Port")))
        check(QStringLiteral("Port"), !portTextValid(port->text()), QStringLiteral("Port must be 1\u201365535"));
    if (!ok)
        revealFirstError();
    return ok;
}

void TargetEditScreen::revealFirstError()
{
    const QLayout *lay = m_connectionBody->layout();
    for (int i = 0; i < lay->count(); ++i) {
        auto *field = qobject_cast<TextField *>(lay->itemAt(i)->widget());
        if (!field || !field->hasError())
            continue;
        // The error's line is laid out first, so the whole field comes into view.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        scrollIntoView(field);
        field->edit()->setFocus(Qt::OtherFocusReason);
        return;
    }
}

void TargetEditScreen::runTest()
{
    if (m_testing || !validate())
        return;
    m_testing = true;
    m_testMessage.reset();
    refreshTestSection();
    runTestTask(QPointer<TargetEditScreen>(this), m_container.read(transportFactoryProvider).state(), m_t);
}

QCoro::Task<> TargetEditScreen::runTestTask(QPointer<TargetEditScreen> self, std::shared_ptr<TransportFactory> factory,
                                            TransferTarget target)
{
    QCoro::Task<Result<QString>> testing = runConnectionTest(std::move(factory), std::move(target));
    const Result<QString> result = co_await std::move(testing);
    if (!self)
        co_return;
    self->m_testing = false;
    self->m_testPassed = result.isOk();
    if (result.isOk())
        self->m_testMessage = result.value();
    else
        self->m_testMessage = result.message();
    self->refreshTestSection();
    // The result stands under the button, often below the fold of a long form: it is
    // brought into view, so the user sees what the test found.
    scrollIntoViewLaidOut(self->m_result);
}

namespace {

// A task's result cannot itself be an exception_ptr (the task keeps its own).
struct Failure {
    std::exception_ptr error; // none when the action succeeded
};

// Awaits a store action; answers its failure.
QCoro::Task<Failure> failureOf(QCoro::Task<> action)
{
    Failure failure;
    try {
        co_await std::move(action);
    } catch (...) {
        failure.error = std::current_exception();
    }
    co_return failure;
}

} // namespace

bool TargetEditScreen::reportFailure(const std::exception_ptr &failure, const QString &verb)
{
    if (!failure)
        return false;
    const QString detail = describeError(failure);
    Log::w(QStringLiteral("app"), QStringLiteral("could not %1 a destination: %2").arg(verb, detail));
    // The keychain's own wording names items and D-Bus; the user gets what to do.
    try {
        std::rethrow_exception(failure);
    } catch (const SecureStoreError &error) {
        showMessage(keyringAdvice(error));
        return true;
    } catch (...) {
    }
    showMessage(QStringLiteral("Could not %1 the route: %2").arg(verb, detail));
    return true;
}

void TargetEditScreen::save()
{
    if (!validate())
        return;
    m_save->setEnabled(false);
    saveTask(QPointer<TargetEditScreen>(this), m_t);
}

QCoro::Task<> TargetEditScreen::saveTask(QPointer<TargetEditScreen> self, TransferTarget target)
{
    QCoro::Task<Failure> saving = failureOf(self->m_container.read(targetsProvider).upsert(target));
    const Failure outcome = co_await std::move(saving);
    const std::exception_ptr failure = outcome.error;
    if (!self)
        co_return;
    self->m_save->setEnabled(true);
    if (!self->reportFailure(failure, QStringLiteral("save")))
        self->closePage();
}

void TargetEditScreen::remove()
{
    removeTask(QPointer<TargetEditScreen>(this), m_t.id());
}

QCoro::Task<> TargetEditScreen::removeTask(QPointer<TargetEditScreen> self, QString id)
{
    QCoro::Task<Failure> removing = failureOf(self->m_container.read(targetsProvider).remove(id));
    const Failure outcome = co_await std::move(removing);
    const std::exception_ptr failure = outcome.error;
    if (self && !self->reportFailure(failure, QStringLiteral("delete")))
        self->closePage();
}

void TargetEditScreen::resetTransferred()
{
    resetTask(QPointer<TargetEditScreen>(this), m_t.id());
}

QCoro::Task<> TargetEditScreen::resetTask(QPointer<TargetEditScreen> self, QString id)
{
    QCoro::Task<Failure> clearing =
        failureOf(self->m_container.read(targetsProvider).clearTransferred(id));
    const Failure outcome = co_await std::move(clearing);
    const std::exception_ptr failure = outcome.error;
    if (self && !self->reportFailure(failure, QStringLiteral("reset")))
        self->showMessage(QStringLiteral("Transfer history reset"));
}

void TargetEditScreen::showMessage(const QString &text)
{
    SnackBarHost::of(this)->show(text);
}

void TargetEditScreen::closePage()
{
    Navigator *nav = rootNavigator(this);
    if (nav && nav->top() == this)
        nav->pop();
}

// ---- organisation ----

void TargetEditScreen::editTemplate(bool folder)
{
    templateTask(QPointer<TargetEditScreen>(this), folder);
}

QCoro::Task<> TargetEditScreen::templateTask(QPointer<TargetEditScreen> self, bool folder)
{
    const OrganizeRules &rules = self->m_t.organize();
    QString title = QStringLiteral("File name");
    QString current = rules.filenameTemplate();
    if (folder) {
        title = QStringLiteral("Folder structure");
        current = rules.folderTemplate();
    }
    QCoro::Task<std::optional<QString>> editing = TemplateEditorScreen::open(self, title, current, folder);
    const std::optional<QString> chosen = co_await std::move(editing);
    if (!self || !chosen)
        co_return;
    OrganizeRules::Changes c;
    if (folder)
        c.folderTemplate = *chosen;
    else
        c.filenameTemplate = *chosen;
    self->set(self->m_t.copyWith({.organize = self->m_t.organize().copyWith(c)}));
}

} // namespace mv
