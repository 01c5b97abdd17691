#pragma once

// The full-screen form on which one destination is created or changed: its kind,
// the connection fields of that kind, the organisation of files, the media options,
// the connection test and, for a destination handed in, the danger zone. Nothing is
// stored until Save.

#include "app/core/result.h"
#include "app/data/models/transfer_target.h"
#include "app/services/transport/drive/drive_transport.h"
#include "app/ui/home/home_destination_rows.h"
#include "app/ui/widgets/stock.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QWidget>

#include <exception>
#include <optional>

class QComboBox;
class QPushButton;
class QVBoxLayout;

namespace mv {

class KindCard;
class MacSystem;
class ProviderContainer;
class TestResultBox;
class TransportFactory;

class TargetEditScreen : public QWidget {
    Q_OBJECT
public:
    // Without a target the page makes a new WebDAV route (HTTPS on). `system` answers
    // the folder pickers (the process's own when none).
    TargetEditScreen(ProviderContainer &container, std::optional<TransferTarget> target, MacSystem *system = nullptr,
                     QWidget *parent = nullptr);
    // `create`: `target` is a draft not stored yet (one made for a nearby device, say),
    // edited and saved as a new route.
    enum class Opening { edit, create };
    TargetEditScreen(ProviderContainer &container, TransferTarget target, Opening opening, MacSystem *system = nullptr,
                     QWidget *parent = nullptr);
    ~TargetEditScreen() override;

    const TransferTarget &working() const { return m_t; }
    bool isNew() const { return m_new; }
    QString pageTitle() const;
    // Replaces the working copy whole and clears the last test result.
    void set(const TransferTarget &copy);

    // The Connection card's text fields, by label, for the kind shown.
    TextField *field(const QString &label) const { return m_fields.value(label); }
    // The Connection card's rows in order: a field by its label, a switch by its title,
    // the others by name ("Google account", "Private key", "Folder", "IAM policy").
    QStringList connectionRows() const;
    QPushButton *saveButton() const { return m_save; }
    QPushButton *testButton() const { return m_test; }
    bool testing() const { return m_testing; }
    // The last test's message, none when the box is hidden; `testPassed` tells which.
    std::optional<QString> testMessage() const { return m_testMessage; }
    bool testPassed() const { return m_testPassed; }
    // The text the folder row of a local-folder destination shows.
    QString folderText() const;
    QComboBox *sharedDriveChooser() const { return m_driveChooser; }
    bool hasDangerZone() const { return m_danger != nullptr; }

    // What the controls do, for tests and keyboard users alike.
    void pickKind();
    bool validate();
    void runTest();
    void save();
    void remove();
    void resetTransferred();
    void chooseLocalFolder();
    void copyIamPolicy();
    void chooseDriveFolder();
    void editTemplate(bool folder);
    // Takes the clipboard's text as the private key, byte for byte.
    void pastePrivateKey();

Q_SIGNALS:
    // The working copy changed.
    void changed();

private:
    void applyKind(TargetKind kind);
    // Brings the first field that failed validation into view and gives it the focus.
    void revealFirstError();
    void buildConnection();
    void refreshTitle();
    void refreshTestSection();
    void refreshOrganisation();
    void showMessage(const QString &text);
    // Logs and shows a failed store action; answers whether there was one.
    bool reportFailure(const std::exception_ptr &failure, const QString &verb);
    void closePage();
    QWidget *textField(const QString &label, const QString &value, const QString &hint, bool obscured,
                       std::function<TransferTarget(const TransferTarget &, const QString &)> store);
    QWidget *portField();
    QWidget *switchRow(const QString &title, const QString &subtitle, bool value,
                       std::function<TransferTarget(const TransferTarget &, bool)> store);
    QWidget *folderRow();
    QWidget *privateKeyRow();
    QWidget *iamPolicyRow();
    QWidget *driveSection();
    void loadSharedDrives();
    void fillDriveChooser();
    static QCoro::Task<> runTestTask(QPointer<TargetEditScreen> self, std::shared_ptr<TransportFactory> factory,
                                     TransferTarget target);
    static QCoro::Task<> saveTask(QPointer<TargetEditScreen> self, TransferTarget target);
    static QCoro::Task<> removeTask(QPointer<TargetEditScreen> self, QString id);
    static QCoro::Task<> resetTask(QPointer<TargetEditScreen> self, QString id);
    static QCoro::Task<> pickFolderTask(QPointer<TargetEditScreen> self, MacSystem *system);
    static QCoro::Task<> drivePickTask(QPointer<TargetEditScreen> self, std::shared_ptr<TransportFactory> factory,
                                       TransferTarget target);
    static QCoro::Task<> sharedDrivesTask(QPointer<TargetEditScreen> self, std::shared_ptr<TransportFactory> factory,
                                          TransferTarget target);
    static QCoro::Task<> kindTask(QPointer<TargetEditScreen> self);
    static QCoro::Task<> templateTask(QPointer<TargetEditScreen> self, bool folder);

    ProviderContainer &m_container;
    MacSystem *m_system;
    TransferTarget m_t;
    bool m_new;
    bool m_testing = false;
    bool m_testPassed = false;
    std::optional<QString> m_testMessage;
    std::optional<QList<SharedDrive>> m_sharedDrives;
    bool m_replacingKey = false;

    KindCard *m_kindCard = nullptr;
    QVBoxLayout *m_connection = nullptr;
    QWidget *m_connectionBody = nullptr;
    QHash<QString, TextField *> m_fields;
    TextLabel *m_folderText = nullptr;
    QComboBox *m_driveChooser = nullptr;
    TextLabel *m_folderTemplate = nullptr;
    TextLabel *m_filenameTemplate = nullptr;
    QPushButton *m_test = nullptr;
    TestResultBox *m_result = nullptr;
    QWidget *m_danger = nullptr;
    QPushButton *m_save = nullptr;
};

// The editor's pages for Home's add-destination rows, on `container`.
TargetEditorPage targetEditorPage(ProviderContainer &container);

} // namespace mv
