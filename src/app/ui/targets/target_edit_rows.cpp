// The rows of the destination editor that reach outside the form: the local folder
// picker, the private key, the S3 policy and the Google Drive section.

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/services/platform/mac_folder.h"
#include "app/services/platform/mac_system.h"
#include "app/services/transport/s3/s3_transport.h"
#include "app/services/transport/sftp/sftp_session.h"
#include "app/state/common/app_providers.h"
#include "app/ui/targets/drive_folder_picker.h"
#include "app/ui/targets/editor_page.h"
#include "app/ui/targets/target_edit_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

namespace {

QPushButton *textButton(const QString &text, const QString &name)
{
    auto *b = new QPushButton(text);
    b->setProperty("variant", QStringLiteral("text"));
    b->setObjectName(name);
    return b;
}

QWidget *rowSmallLabel(const QString &text)
{
    auto *l = new MonoLabel(text.toUpper());
    l->strong(true).role(&AppPalette::muted);
    return l;
}

QVBoxLayout *stack(QWidget *w)
{
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(6);
    return col;
}

bool fullAccessOf(const TransferTarget &t)
{
    return t.endpoint() == QLatin1String("drive");
}

} // namespace

// ---- local folder ----

QWidget *TargetEditScreen::folderRow()
{
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("Folder"));
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 8, 0, 8);
    auto *text = new QWidget;
    auto *col = stack(text);
    col->addWidget(rowSmallLabel(QStringLiteral("Folder")));
    const bool chosen = isMacFolder(m_t);
    m_folderText = new TextLabel(chosen ? m_t.basePath() : platform_texts::kAppOwnFolder.toString(), AppText::body,
                                 chosen ? &AppPalette::text : &AppPalette::faint);
    m_folderText->setMaxLines(0);
    col->addWidget(m_folderText);
    row->addWidget(text, 1);
    auto *choose = textButton(QStringLiteral("Choose folder\u2026"), QStringLiteral("chooseFolder"));
    connect(choose, &QPushButton::clicked, this, [this] { chooseLocalFolder(); });
    row->addWidget(choose, 0, Qt::AlignVCenter);
    return w;
}

QString TargetEditScreen::folderText() const
{
    return m_folderText ? m_folderText->text() : QString();
}

void TargetEditScreen::chooseLocalFolder()
{
    pickFolderTask(QPointer<TargetEditScreen>(this), m_system);
}

QCoro::Task<> TargetEditScreen::pickFolderTask(QPointer<TargetEditScreen> self, MacSystem *system)
{
    std::optional<QString> path;
    try {
        QCoro::Task<std::optional<QString>> picking = system->pickFolder(QStringLiteral("Choose the folder to copy into"));
        path = co_await std::move(picking);
    } catch (...) {
        // The folder stays as it was; the host's failure is only worth a log line.
        Log::w(QStringLiteral("app"), QStringLiteral("choosing a folder failed: ") +
                                          describeError(std::current_exception()));
        co_return;
    }
    if (!path)
        co_return;
    QCoro::Task<VolumeLocation> finding = system->volumeOf(*path);
    const VolumeLocation volume = co_await std::move(finding);
    if (!self)
        co_return;
    self->set(self->m_t.copyWith({.basePath = *path,
                                  .volumeUuid = volume.uuid.value_or(QString()),
                                  .volumeRoot = volume.root.value_or(QString())}));
    self->buildConnection();
}

// ---- private key ----

QWidget *TargetEditScreen::privateKeyRow()
{
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("Private key"));
    auto *col = stack(w);
    col->addWidget(rowSmallLabel(QStringLiteral("Private key (PEM, optional)")));
    auto *row = new QHBoxLayout;
    row->setSpacing(4);
    // The key is never shown, not even in part: a stored one only says so.
    const bool stored = !m_t.privateKey().isEmpty();
    if (stored && !m_replacingKey) {
        row->addWidget(new TextLabel(QStringLiteral("Key stored"), AppText::body, &AppPalette::text), 1);
        auto *replace = textButton(QStringLiteral("Replace\u2026"), QStringLiteral("replaceKey"));
        connect(replace, &QPushButton::clicked, this, [this] {
            m_replacingKey = true;
            buildConnection();
        });
        row->addWidget(replace);
        auto *remove = textButton(QStringLiteral("Remove"), QStringLiteral("removeKey"));
        connect(remove, &QPushButton::clicked, this, [this] {
            set(m_t.copyWith({.privateKey = QString()}));
            buildConnection();
        });
        row->addWidget(remove);
    } else {
        auto *hint = new TextLabel(QStringLiteral("Paste or load a -----BEGIN OPENSSH PRIVATE KEY----- block"),
                                   AppText::small, &AppPalette::faint);
        hint->setMaxLines(2);
        // Its lines, not the row's height: level with the buttons.
        row->addWidget(hint, 1, Qt::AlignVCenter);
        auto *paste = textButton(QStringLiteral("Paste key"), QStringLiteral("pasteKey"));
        connect(paste, &QPushButton::clicked, this, [this] { pastePrivateKey(); });
        row->addWidget(paste);
        auto *load = textButton(QStringLiteral("Load from file\u2026"), QStringLiteral("loadKey"));
        connect(load, &QPushButton::clicked, this, [this] {
            auto *dialog = new QFileDialog(this, QStringLiteral("Choose a private key"));
            dialog->setFileMode(QFileDialog::ExistingFile);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &file) {
                QFile f(file);
                if (!f.open(QIODevice::ReadOnly)) {
                    showMessage(QStringLiteral("Could not read the key: ") + f.errorString());
                    return;
                }
                // Keys are a few kilobytes: a bigger file is not read whole.
                const QString key = QString::fromUtf8(f.read(64 * 1024 + 1));
                if (!sftp::isPrivateKeyText(key)) {
                    showMessage(QStringLiteral("The file holds no private key"));
                    return;
                }
                set(m_t.copyWith({.privateKey = key}));
                m_replacingKey = false;
                buildConnection();
            });
            dialog->open();
        });
        row->addWidget(load);
        if (stored) {
            auto *keep = textButton(QStringLiteral("Keep current"), QStringLiteral("keepKey"));
            connect(keep, &QPushButton::clicked, this, [this] {
                m_replacingKey = false;
                buildConnection();
            });
            row->addWidget(keep);
        }
    }
    col->addLayout(row);
    return w;
}

void TargetEditScreen::pastePrivateKey()
{
    const QString key = QApplication::clipboard()->text();
    if (key.trimmed().isEmpty()) {
        showMessage(QStringLiteral("Copy the key first, then paste it here"));
        return;
    }
    if (!sftp::isPrivateKeyText(key)) {
        showMessage(QStringLiteral("The clipboard holds no private key"));
        return;
    }
    set(m_t.copyWith({.privateKey = key}));
    m_replacingKey = false;
    buildConnection();
}

// ---- S3 policy ----

QWidget *TargetEditScreen::iamPolicyRow()
{
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("IAM policy"));
    auto *col = stack(w);
    auto *note = new TextLabel(QStringLiteral("Murnavelle only writes to the bucket and reads back what it wrote \u2014 it "
                                              "never lists or deletes. Give its key just that."),
                               AppText::small, &AppPalette::faint);
    note->setMaxLines(0);
    col->addWidget(note);
    auto *copy = textButton(QStringLiteral("Copy IAM policy"), QStringLiteral("copyPolicy"));
    setButtonIcon(copy, AppIcons::copy, &AppPalette::accent);
    connect(copy, &QPushButton::clicked, this, [this] { copyIamPolicy(); });
    col->addWidget(copy, 0, Qt::AlignLeft);
    return w;
}

void TargetEditScreen::copyIamPolicy()
{
    QApplication::clipboard()->setText(S3Transport::iamPolicy(m_t.bucket()));
    showMessage(QStringLiteral("Policy copied \u2014 paste it into IAM"));
}

// ---- Google Drive ----

QWidget *TargetEditScreen::driveSection()
{
    auto *w = new QWidget;
    w->setObjectName(QStringLiteral("Google account"));
    auto *col = stack(w);
    col->addWidget(rowSmallLabel(QStringLiteral("Google account")));
    auto *warning = new TextLabel(QStringLiteral("This build can\u2019t sign in to Google yet: it needs an OAuth client "
                                                 "(GOOGLE_OAUTH_CLIENT_ID at build time \u2014 see docs/destinations.md)."),
                                  AppText::small, &AppPalette::warning);
    warning->setObjectName(QStringLiteral("googleWarning"));
    warning->setMaxLines(0);
    col->addWidget(warning);
#if MV_DRIVE_SHARED_DRIVES
    col->addWidget(switchRow(QStringLiteral("Shared drives"),
                             QStringLiteral("Asks Google for access to your whole Drive, so Murnavelle can write into a "
                                            "shared drive and browse its folders. Changing it signs you out."),
                             fullAccessOf(m_t), [](const TransferTarget &t, bool on) {
                                 // Another access level needs another sign-in.
                                 return t.copyWith({.username = QString(),
                                                    .password = QString(),
                                                    .bucket = QString(),
                                                    .endpoint = on ? QStringLiteral("drive") : QString()});
                             }));
#endif
    if (m_t.password().isEmpty())
        return w;
    if (fullAccessOf(m_t)) {
        m_driveChooser = new QComboBox;
        m_driveChooser->setObjectName(QStringLiteral("sharedDrive"));
        connect(m_driveChooser, &QComboBox::activated, this, [this](int index) {
            set(m_t.copyWith({.bucket = m_driveChooser->itemData(index).toString()}));
            fillDriveChooser();
        });
        col->addWidget(m_driveChooser);
        if (!m_sharedDrives) {
            m_sharedDrives = QList<SharedDrive>();
            loadSharedDrives();
        }
        fillDriveChooser();
    }
    auto *choose = textButton(QStringLiteral("Choose folder\u2026"), QStringLiteral("chooseDriveFolder"));
    setButtonIcon(choose, AppIcons::folder, &AppPalette::accent);
    connect(choose, &QPushButton::clicked, this, [this] { chooseDriveFolder(); });
    col->addWidget(choose, 0, Qt::AlignLeft);
    return w;
}

void TargetEditScreen::fillDriveChooser()
{
    if (!m_driveChooser)
        return;
    const QSignalBlocker quiet(m_driveChooser);
    m_driveChooser->clear();
    m_driveChooser->addItem(QStringLiteral("My Drive"), QString());
    bool listed = false;
    for (const SharedDrive &d : m_sharedDrives.value_or(QList<SharedDrive>())) {
        m_driveChooser->addItem(d.name, d.id);
        listed = listed || d.id == m_t.bucket();
    }
    if (!m_t.bucket().isEmpty() && !listed)
        m_driveChooser->addItem(QStringLiteral("Shared drive"), m_t.bucket());
    m_driveChooser->setCurrentIndex(m_driveChooser->findData(m_t.bucket()));
}

void TargetEditScreen::loadSharedDrives()
{
    sharedDrivesTask(QPointer<TargetEditScreen>(this), m_container.read(transportFactoryProvider).state(), m_t);
}

QCoro::Task<> TargetEditScreen::sharedDrivesTask(QPointer<TargetEditScreen> self,
                                                 std::shared_ptr<TransportFactory> factory, TransferTarget target)
{
    // Failures are silent: the chooser keeps "My Drive" and the destination's own drive.
    QList<SharedDrive> drives;
    try {
        std::unique_ptr<Transport> built = factory->build(target);
        auto *drive = dynamic_cast<DriveTransport *>(built.get());
        if (!drive)
            co_return;
        QCoro::Task<Result<void>> connecting = drive->connect();
        const Result<void> connected = co_await std::move(connecting);
        if (connected.isErr())
            co_return;
        QCoro::Task<QList<SharedDrive>> listing = drive->sharedDrives();
        drives = co_await std::move(listing);
        QCoro::Task<> closing = drive->close();
        co_await std::move(closing);
    } catch (...) {
        co_return;
    }
    if (!self)
        co_return;
    self->m_sharedDrives = drives;
    self->fillDriveChooser();
}

void TargetEditScreen::chooseDriveFolder()
{
    drivePickTask(QPointer<TargetEditScreen>(this), m_container.read(transportFactoryProvider).state(), m_t);
}

QCoro::Task<> TargetEditScreen::drivePickTask(QPointer<TargetEditScreen> self, std::shared_ptr<TransportFactory> factory,
                                              TransferTarget target)
{
    QCoro::Task<std::optional<QString>> picking = DriveFolderPicker::pick(self, std::move(factory), std::move(target));
    const std::optional<QString> path = co_await std::move(picking);
    if (!self || !path)
        co_return;
    self->set(self->m_t.copyWith({.basePath = *path}));
    // The folder field shows the new path.
    if (TextField *f = self->field(QStringLiteral("Folder in My Drive")))
        f->setText(*path);
}

} // namespace mv
