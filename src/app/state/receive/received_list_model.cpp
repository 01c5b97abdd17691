/*
 * Presents the received files to a Qt view as rows and builds the texts shown with them. A list
 * arrives whole through setFiles, which also sums the sizes, so data and summary answer from what
 * is stored. The static helpers work from their arguments alone.
 */
#include "app/state/receive/received_list_model.h"

#include "app/core/format.h"

namespace mv {

int ReceivedListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : int(m_files.size());
}

QVariant ReceivedListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_files.size())
        return {};
    const ReceivedFile &f = m_files.at(index.row());
    switch (role) {
    case Qt::DisplayRole: return f.path;
    case AbsPathRole: return f.absPath;
    case SizeRole: return QVariant::fromValue<qint64>(f.size);
    case KindRole: return int(kindOf(f));
    case MetaRole: return metaText(f);
    default: return {};
    }
}

void ReceivedListModel::setFiles(QList<ReceivedFile> files)
{
    beginResetModel();
    m_files = std::move(files);
    m_total = 0;
    // A negative size counts as zero, so sizes 100, -1 and 50 add up to 150.
    for (const ReceivedFile &f : std::as_const(m_files))
        m_total += std::max<qint64>(0, f.size);
    endResetModel();
}

QString ReceivedListModel::summary() const
{
    return QStringLiteral("%1 \u00B7 %2").arg(formatCount(m_files.size()), formatBytes(m_total));
}

ReceivedListModel::Kind ReceivedListModel::kindOf(const ReceivedFile &file)
{
    if (file.isImage())
        return Kind::image;
    if (file.isVideo())
        return Kind::video;
    return Kind::other;
}

QString ReceivedListModel::metaText(const ReceivedFile &file)
{
    return QStringLiteral("%1 \u00B7 from %2").arg(formatBytes(file.size), file.from);
}

QString ReceivedListModel::clearQuestion(qsizetype n)
{
    // Exactly 1 drops the "s"; zero reads "files".
    return QStringLiteral("%1 received file%2 will be deleted from this device.")
        .arg(formatCount(n), n == 1 ? QString() : QStringLiteral("s"));
}

} // namespace mv
