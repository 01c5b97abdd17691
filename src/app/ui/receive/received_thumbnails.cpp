#include "app/ui/receive/received_thumbnails.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

#include <sys/stat.h>

#include <memory>

namespace mv {
namespace {

// A file read straight through, noting whether the decoder asked for bytes past its
// end. Unbuffered, so nothing reads ahead on the decoder's behalf.
class EndWatch : public QIODevice {
public:
    explicit EndWatch(const QString &path) : m_file(path) {}
    bool openForReading() { return m_file.open(QIODevice::ReadOnly) && open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file.size(); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file.seek(pos); }
    bool ranDry() const { return m_ranDry; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 got = m_file.read(data, max);
        if (max > 0 && got == 0)
            m_ranDry = true;
        return got;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QFile m_file;
    bool m_ranDry = false;
};

QString receivedCacheKey(const QString &absPath, qint64 size, qint64 mtimeNs, int px)
{
    return QStringLiteral("%1\n%2\n%3\n%4").arg(absPath).arg(size).arg(mtimeNs).arg(px);
}

} // namespace

ReceivedThumbnails::ReceivedThumbnails(QObject *parent)
    : QObject(parent), m_cache(8 * 1024 * 1024), m_pool(new QThreadPool(this))
{
    m_pool->setMaxThreadCount(2);
}

ReceivedThumbnails::~ReceivedThumbnails()
{
    // Jobs still running hold no pointer to this object; their answers are dropped.
    m_pool->clear();
    m_pool->waitForDone();
}

QImage ReceivedThumbnails::decode(const QString &absPath, int px)
{
    EndWatch file(absPath);
    if (!file.openForReading())
        return {};
    // The JPEG decoder pads a cut-off file with grey and calls it a success.
    char magic[3] = {};
    const bool jpeg = file.peek(magic, 3) == 3 && uchar(magic[0]) == 0xFF && uchar(magic[1]) == 0xD8 &&
                      uchar(magic[2]) == 0xFF;
    QImageReader reader(&file);
    reader.setAllocationLimit(kAllocationLimitMb);
    reader.setAutoTransform(true);
    const QSize declared = reader.size();
    if (!declared.isValid() || declared.isEmpty())
        return {};
    if (qint64(declared.width()) * declared.height() > kMaxDeclaredPixels)
        return {};
    // Covers the square: the shorter side is `px`, never scaled up.
    const double scale = std::min(1.0, double(px) / std::min(declared.width(), declared.height()));
    if (scale < 1.0)
        reader.setScaledSize(QSize(std::max(1, int(declared.width() * scale + 0.5)),
                                   std::max(1, int(declared.height() * scale + 0.5))));
    QImage image;
    if (!reader.read(&image) || (jpeg && file.ranDry()))
        return {};
    return image;
}

std::optional<QImage> ReceivedThumbnails::picture(const QString &absPath, qint64 size, int px)
{
    const auto looked = m_looked.constFind(absPath);
    if (looked != m_looked.constEnd() && looked->size == size && looked->px == px) {
        if (const QImage *image = m_cache.object(looked->key))
            return *image;
    }
    if (m_pending.contains(absPath))
        return std::nullopt;
    m_pending.insert(absPath);
    QPointer<ReceivedThumbnails> self(this);
    // What the cache holds for each key is looked up on this thread when the stat
    // is back, so an unchanged file is not decoded again.
    struct Outcome {
        QString key;
        bool stated = false;
        bool needed = true;
        QImage image;
    };
    auto cached = std::make_shared<QSet<QString>>();
    for (const QString &k : m_cache.keys())
        if (k.startsWith(absPath + QLatin1Char('\n')))
            cached->insert(k);
    m_pool->start([self, absPath, size, px, cached] {
        Outcome out;
        struct stat st {};
        const QByteArray native = QFile::encodeName(absPath);
        if (::stat(native.constData(), &st) == 0) {
            out.stated = true;
            const qint64 mtimeNs = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            out.key = receivedCacheKey(absPath, size, mtimeNs, px);
            out.needed = !cached->contains(out.key);
            if (out.needed)
                out.image = decode(absPath, px);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, absPath, size, px, out] {
                if (self)
                    self->finished(absPath, size, px, out.key, out.image, out.needed);
            },
            Qt::QueuedConnection);
    });
    return std::nullopt;
}

void ReceivedThumbnails::finished(const QString &absPath, qint64 size, int px, const QString &key, const QImage &image,
                                  bool decoded)
{
    m_pending.remove(absPath);
    QString k = key;
    if (k.isEmpty()) {
        // Gone or unreadable before it was looked at: broken.
        k = receivedCacheKey(absPath, size, -1, px);
        m_cache.insert(k, new QImage(), 1);
    } else if (decoded) {
        ++m_decodes;
        m_cache.insert(k, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes()));
    } else if (!m_cache.contains(k)) {
        // Let go meanwhile: the next request reads it again.
        Q_EMIT ready(absPath);
        return;
    }
    m_looked.insert(absPath, Looked{size, px, k});
    Q_EMIT ready(absPath);
}

void ReceivedThumbnails::forgetLookups() { m_looked.clear(); }

} // namespace mv
