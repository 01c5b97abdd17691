#pragma once

// The dialog in which a Google Drive destination's folder is chosen, one level at a
// time from the root of its drive.

#include "app/data/models/transfer_target.h"
#include "app/ui/widgets/stock.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace mv {

class DriveTransport;
class Transport;
class TransportFactory;

class DriveFolderPicker : public ModalLayer {
    Q_OBJECT
public:
    // Opens the dialog over `over`'s window on a transport `factory` builds for
    // `target`; answers the chosen path ("Photos/2024"), or none when cancelled.
    static QCoro::Task<std::optional<QString>> pick(QWidget *over, std::shared_ptr<TransportFactory> factory,
                                                   TransferTarget target);
    ~DriveFolderPicker() override;

    QString path() const { return m_path; }
    QString title() const;
    // The folder names shown, none while loading.
    std::optional<QStringList> folders() const { return m_folders; }
    std::optional<QString> error() const { return m_error; }
    QPushButton *useButton() const { return m_use; }
    // Moves into a folder of the list, or up with "..".
    void move(const QString &name);

protected:
    void relayout() override;

private:
    DriveFolderPicker(QWidget *window, std::shared_ptr<TransportFactory> factory, TransferTarget target);
    void load();
    static QCoro::Task<> runLoad(QPointer<DriveFolderPicker> self, std::shared_ptr<Transport> transport,
                                 QString path, int generation);
    void showContent();
    TransferTarget m_target;
    std::shared_ptr<Transport> m_transport; // a DriveTransport, or none when the factory made another kind
    QString m_path;
    std::optional<QStringList> m_folders;
    std::optional<QString> m_error;
    int m_generation = 0;
    TextLabel *m_title;
    QWidget *m_content;
    QVBoxLayout *m_list;
    QPushButton *m_use;
};

} // namespace mv
