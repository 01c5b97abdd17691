#pragma once

#include "app/services/server/received_file.h"

#include <QAbstractListModel>
#include <QList>

#include <cstdint>

namespace mv {

// The inbox's files as the Receive tab lists them, newest first, with the texts its
// rows and header show. Replaced whole on every list the receive server publishes.
class ReceivedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { image, video, other };
    enum Role {
        AbsPathRole = Qt::UserRole + 1, // QString
        SizeRole,                       // qint64
        KindRole,                       // int, Kind
        MetaRole,                       // "<bytes> · from <sender>"
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: the file's path within the inbox.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    void setFiles(QList<ReceivedFile> files);
    const QList<ReceivedFile> &files() const { return m_files; }
    const ReceivedFile &file(int row) const { return m_files.at(row); }
    std::int64_t totalBytes() const { return m_total; }

    // "3 · 12.4 MB": the count and the sum of the sizes.
    QString summary() const;
    static Kind kindOf(const ReceivedFile &file);
    static QString metaText(const ReceivedFile &file);
    // What emptying the inbox of `n` files would do, in a sentence.
    static QString clearQuestion(qsizetype n);

private:
    QList<ReceivedFile> m_files;
    std::int64_t m_total = 0;
};

} // namespace mv
