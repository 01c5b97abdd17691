#include "app/ui/targets/drive_folder_picker.h"

#include "app/core/errors.h"
#include "app/services/transfer/transfer_services.h"
#include "app/services/transport/drive/drive_transport.h"

#include "app/ui/widgets/spinner.h"

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mv {

namespace {

constexpr int kContentWidth = 420, kContentHeight = 360;

QString lastName(const QString &path)
{
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

DriveFolderPicker::DriveFolderPicker(QWidget *window, std::shared_ptr<TransportFactory> factory, TransferTarget target)
    : ModalLayer(window), m_target(std::move(target))
{
    try {
        std::unique_ptr<Transport> built = factory->build(m_target);
        if (dynamic_cast<DriveTransport *>(built.get()))
            m_transport = std::move(built);
        else
            m_error = QStringLiteral("This destination is not a Google Drive.");
    } catch (...) {
        m_error = describeError(std::current_exception());
    }

    m_panel = new DialogPanel(this);
    auto *col = new QVBoxLayout(m_panel);
    col->setContentsMargins(24, 24, 24, 16);
    col->setSpacing(0);
    m_title = new TextLabel(QString(), AppText::title, &AppPalette::text);
    col->addWidget(m_title);
    col->addSpacing(12);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedSize(kContentWidth, kContentHeight);
    m_content = new QWidget;
    m_list = new QVBoxLayout(m_content);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    scroll->setWidget(m_content);
    col->addWidget(scroll);
    col->addSpacing(16);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setProperty("variant", QStringLiteral("text"));
    cancel->setObjectName(QStringLiteral("driveCancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { dismiss(); });
    row->addWidget(cancel);
    m_use = new QPushButton;
    m_use->setObjectName(QStringLiteral("driveUse"));
    connect(m_use, &QPushButton::clicked, this, [this] {
        if (!m_path.isEmpty())
            finish(QVariant(m_path));
    });
    row->addWidget(m_use);
    col->addLayout(row);
    relayout();
    load();
}

DriveFolderPicker::~DriveFolderPicker() = default;

QCoro::Task<std::optional<QString>> DriveFolderPicker::pick(QWidget *over, std::shared_ptr<TransportFactory> factory,
                                                           TransferTarget target)
{
    auto *dialog = new DriveFolderPicker(over->window(), std::move(factory), std::move(target));
    dialog->present();
    QCoro::Task<std::optional<QVariant>> waiting = dialog->result();
    const std::optional<QVariant> answer = co_await std::move(waiting);
    if (!answer)
        co_return std::nullopt;
    co_return answer->toString();
}

QString DriveFolderPicker::title() const
{
    if (!m_path.isEmpty())
        return lastName(m_path);
    if (!m_target.bucket().isEmpty())
        return QStringLiteral("Shared drive");
    return QStringLiteral("My Drive");
}

void DriveFolderPicker::move(const QString &name)
{
    // While loading no rows are shown, so no second move can start.
    if (!m_folders || m_error)
        return;
    if (name == QLatin1String("..")) {
        const qsizetype slash = m_path.lastIndexOf(QLatin1Char('/'));
        m_path = slash < 0 ? QString() : m_path.left(slash);
    } else {
        m_path = m_path.isEmpty() ? name : m_path + QLatin1Char('/') + name;
    }
    load();
}

void DriveFolderPicker::load()
{
    m_folders.reset();
    ++m_generation;
    showContent();
    if (!m_transport)
        return;
    runLoad(QPointer<DriveFolderPicker>(this), m_transport, m_path, m_generation);
}

QCoro::Task<> DriveFolderPicker::runLoad(QPointer<DriveFolderPicker> self, std::shared_ptr<Transport> transport,
                                        QString path, int generation)
{
    auto *drive = static_cast<DriveTransport *>(transport.get());
    std::optional<QString> error;
    QStringList names;
    try {
        // Each load asks for a new access token.
        QCoro::Task<Result<void>> connecting = drive->connect();
        const Result<void> connected = co_await std::move(connecting);
        if (connected.isErr()) {
            error = connected.message();
        } else {
            QCoro::Task<QStringList> listing = drive->folders(path);
            names = co_await std::move(listing);
        }
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (!self || self->m_generation != generation)
        co_return;
    if (error)
        self->m_error = *error;
    else
        self->m_folders = names;
    self->showContent();
}

void DriveFolderPicker::showContent()
{
    m_title->setText(title());
    if (m_path.isEmpty()) {
        m_use->setText(QStringLiteral("Open a folder"));
        m_use->setEnabled(false);
    } else {
        m_use->setText(QStringLiteral("Use ") + lastName(m_path));
        m_use->setEnabled(true);
    }
    while (QLayoutItem *item = m_list->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (m_error) {
        auto *error = new TextLabel(*m_error, AppText::body, &AppPalette::danger);
        error->setObjectName(QStringLiteral("driveError"));
        error->setMaxLines(0);
        m_list->addWidget(error);
    } else if (!m_folders) {
        auto *loading = new Spinner(18, 2);
        loading->setObjectName(QStringLiteral("driveLoading"));
        loading->setToolTip(QStringLiteral("Loading folders"));
        m_list->addStretch(1);
        m_list->addWidget(loading, 0, Qt::AlignHCenter);
    } else {
        if (!m_path.isEmpty()) {
            auto *up = new AppRow(new IconView(AppIcons::arrowUp, 20), QStringLiteral("Up"), {}, nullptr, nullptr,
                                  [this] { move(QStringLiteral("..")); }, true);
            up->setObjectName(QStringLiteral("folder:.."));
            m_list->addWidget(up);
        }
        if (m_folders->isEmpty()) {
            const bool full = static_cast<DriveTransport *>(m_transport.get())->fullAccess();
            auto *note = new TextLabel(full ? QStringLiteral("No folders here.")
                                            : QStringLiteral("No folders Murnavelle made here yet. Google only lets "
                                                             "it see its own."),
                                       AppText::body, &AppPalette::muted);
            note->setObjectName(QStringLiteral("driveNote"));
            note->setMaxLines(0);
            m_list->addWidget(note);
        }
        for (const QString &name : *m_folders) {
            auto *row = new AppRow(new IconView(AppIcons::folder, 20), name, {}, nullptr, nullptr,
                                   [this, name] { move(name); }, true);
            row->setObjectName(QStringLiteral("folder:") + name);
            m_list->addWidget(row);
        }
    }
    m_list->addStretch(1);
}

void DriveFolderPicker::relayout()
{
    const int w = std::min(kContentWidth + 48, width() - 24);
    const int h = m_panel->layout()->sizeHint().height();
    m_panel->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

} // namespace mv
