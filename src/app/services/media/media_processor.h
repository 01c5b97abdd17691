#pragma once

#include "app/data/models/transfer_target.h"
#include "photolib/photo_library.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace mv {

// An asset made ready for upload.
struct PreparedFile {
    QString file;        // the file to upload
    QString name;        // the file name to use at the destination
    QString contentType; // sent with the upload
    bool temporary = false;

    // Deletes the file (and its private folder) when it was made for the upload; an
    // original is never touched, and errors are ignored.
    void dispose() const;
};

// The MIME type sent for a file name, by its extension.
QString contentTypeForName(const QString &name);
// The name an asset is sent under: its title, else its id's letters and digits with
// ".mp4" (videos) or ".jpg"; an id without any gives "asset".
QString preparedName(const photolib::Asset &asset);

// Decodes, turns upright, fits and encodes a JPEG at quality 92 carrying the source's
// metadata; none when the bytes do not decode.
std::optional<QByteArray> decodeResizeEncodeJpeg(const QByteArray &bytes, int maxPixels);
// The same in a short-lived background worker.
QCoro::Task<std::optional<QByteArray>> decodeResizeEncodeJpegInBackground(QByteArray bytes, int maxPixels);

// The private folder for files made for uploads: `velle/` in the cache folder, 0700,
// one locked run folder per process and one sub-folder per preparation. Run folders
// whose process is gone are removed when the area is first used.
class PreparationArea {
public:
    explicit PreparationArea(QString base); // the folder that holds "velle"
    ~PreparationArea();
    PreparationArea(const PreparationArea &) = delete;
    PreparationArea &operator=(const PreparationArea &) = delete;

    QString runDir() const { return m_run; }
    // Writes `bytes` under `name` in a new private folder (created exclusively) and
    // flushes them to disk; answers the path. Safe from any thread.
    QString write(const QString &name, const QByteArray &bytes);

private:
    void open();
    std::mutex m_openLock;
    QString m_base;
    QString m_velle;
    QString m_run;
    int m_lockFd = -1;
};

// Turns a photo-library asset into a file to upload: the original, or a smaller JPEG
// that keeps the metadata where it can.
class MediaProcessor {
public:
    static MediaProcessor &instance();

    MediaProcessor(std::shared_ptr<photolib::PhotoLibrary> library, QString temporaryBase);

    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool convertHeicToJpeg, bool keepExif,
                                                     TransferQuality quality);

    PreparationArea &area() { return *m_area; }

    // The rendering size the platform path asks for (see the decision rules).
    static QSize platformSize(int width, int height, int limit);

private:
    QCoro::Task<std::optional<PreparedFile>> original(photolib::AssetPtr asset, QString name);
    QCoro::Task<std::optional<PreparedFile>> metadataPath(photolib::AssetPtr asset, int maxPixels, QString name);
    QCoro::Task<std::optional<PreparedFile>> platformPath(photolib::AssetPtr asset, int maxPixels, QString name);

    std::shared_ptr<photolib::PhotoLibrary> m_library;
    // Shared with the background writes, which may outlive a call.
    std::shared_ptr<PreparationArea> m_area;
};

} // namespace mv
