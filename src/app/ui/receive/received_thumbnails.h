#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QThreadPool;

namespace mv {

// Small pictures of received images, decoded on a worker from the file itself at
// the size they are shown at. Received files come from other devices: a picture
// that declares more pixels than a thumbnail is worth decoding, or that does not
// decode, is broken (a null image), never a stall or a large allocation.
// Decoded pictures are kept per file, size, modification time and pixel size, so a
// file that is replaced under the same name is read again.
class ReceivedThumbnails : public QObject {
    Q_OBJECT
public:
    // The most a decode may allocate, and the most pixels a picture may declare.
    static constexpr int kAllocationLimitMb = 128;
    static constexpr qint64 kMaxDeclaredPixels = 120'000'000;

    explicit ReceivedThumbnails(QObject *parent = nullptr);
    ~ReceivedThumbnails() override;

    // The picture for a file of `size` bytes at `px` device pixels square: none while
    // it is being read (a read is started), a null image when it cannot be decoded.
    std::optional<QImage> picture(const QString &absPath, qint64 size, int px);
    // The inbox changed: files are looked at again (stat) on their next request; a
    // picture whose file is unchanged comes from the cache.
    void forgetLookups();
    int decodes() const { return m_decodes; }

    // Reads one picture; the work a worker does. Null when it cannot be decoded.
    static QImage decode(const QString &absPath, int px);

Q_SIGNALS:
    // A picture asked for is ready (or known broken).
    void ready(const QString &absPath);

private:
    struct Looked {
        qint64 size = 0;
        int px = 0;
        QString key;
    };
    void finished(const QString &absPath, qint64 size, int px, const QString &key, const QImage &image, bool decoded);

    QCache<QString, QImage> m_cache;
    QHash<QString, Looked> m_looked;
    QSet<QString> m_pending;
    QThreadPool *m_pool;
    int m_decodes = 0;
};

} // namespace mv
