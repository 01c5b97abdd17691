#pragma once

// What the declutter rules know of one library asset, and the ordered id map the
// scan's result keeps its assets and items in.

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace mv::declutter {

// Whether an asset carries a second file. A live photo and a RAW+JPEG pair are each
// one asset: whatever is done to the asset is done to both files.
enum class Pairing { none, live, rawJpeg };

// One library asset as the grouping rules see it. Immutable; equal (and hashed) by id
// alone.
class LibraryItem {
public:
    struct Fields {
        QString id;                  // the asset's identifier in the photo library
        std::int64_t takenAt = 0;    // creation time, whole seconds since the epoch
        int width = 0;               // as displayed (quarter turns already applied)
        int height = 0;
        bool isVideo = false;
        bool isScreenshot = false;
        bool isFavorite = false;
        std::optional<std::int64_t> bytes{};      // size of all its files; measured for candidates only
        std::optional<std::int64_t> hash{};       // photos: difference hash of the thumbnail
        std::optional<double> sharpness{};        // photos: Laplacian variance of the thumbnail
        std::optional<std::int64_t> duration{};   // videos: whole seconds
        std::optional<QList<std::int64_t>> frameHashes{}; // videos: three frame hashes, or empty
        std::optional<double> faceQuality{};      // best face-capture quality, 0 or more
        Pairing pairing = Pairing::none;
        // The first item of its duplicate key the scan found to hold the same picture
        // (the same bytes, or the same pixels at thumbnail scale); absent when nothing
        // confirmed it. Only items with equal keys and equal values are duplicates.
        std::optional<QString> sameAs{};
        // Where the file is (for a folder library: its path inside it), and its
        // modification time (whole seconds) and inode change time (ns); 0 when unknown.
        // Between copies that are otherwise equal the oldest file is the original.
        QString path{};
        std::int64_t modifiedS = 0;
        std::int64_t changedNs = 0;
        // Photos: libjpeg reported corrupt data in the file (a flipped bit, a cut
        // scan). Such a copy is never kept over one that decodes clean.
        bool damaged = false;
        // Photos of a similar group: which picture the item holds, as the same-picture
        // check on the thumbnails found (the id of the first member holding it); absent
        // where nothing compared it. Equal values hold one picture.
        std::optional<QString> picture{};
    };
    // What copyWith replaces; the fields left empty keep their value.
    struct Changes {
        std::optional<std::int64_t> bytes{};
        std::optional<double> faceQuality{};
        std::optional<Pairing> pairing{};
        std::optional<QString> sameAs{};
        std::optional<bool> damaged{};
        std::optional<QString> picture{};
    };

    LibraryItem() = default;
    explicit LibraryItem(Fields fields) : m_fields(std::move(fields)) {}

    const QString &id() const { return m_fields.id; }
    std::int64_t takenAt() const { return m_fields.takenAt; }
    int width() const { return m_fields.width; }
    int height() const { return m_fields.height; }
    bool isVideo() const { return m_fields.isVideo; }
    bool isScreenshot() const { return m_fields.isScreenshot; }
    bool isFavorite() const { return m_fields.isFavorite; }
    const std::optional<std::int64_t> &bytes() const { return m_fields.bytes; }
    const std::optional<std::int64_t> &hash() const { return m_fields.hash; }
    const std::optional<double> &sharpness() const { return m_fields.sharpness; }
    const std::optional<std::int64_t> &duration() const { return m_fields.duration; }
    const std::optional<QList<std::int64_t>> &frameHashes() const { return m_fields.frameHashes; }
    const std::optional<double> &faceQuality() const { return m_fields.faceQuality; }
    Pairing pairing() const { return m_fields.pairing; }
    const std::optional<QString> &sameAs() const { return m_fields.sameAs; }
    const QString &path() const { return m_fields.path; }
    std::int64_t modifiedS() const { return m_fields.modifiedS; }
    std::int64_t changedNs() const { return m_fields.changedNs; }
    bool isDamaged() const { return m_fields.damaged; }
    const std::optional<QString> &picture() const { return m_fields.picture; }
    const Fields &fields() const { return m_fields; }

    LibraryItem copyWith(const Changes &changes) const;

    friend bool operator==(const LibraryItem &a, const LibraryItem &b) { return a.id() == b.id(); }

private:
    Fields m_fields;
};

inline size_t qHash(const LibraryItem &item, size_t seed = 0) noexcept { return qHash(item.id(), seed); }

// A map from asset id to a value that keeps the order in which ids were added.
template <typename T> class IdMap {
public:
    // Adds `value` under `id` at the end; an id already present keeps its place and
    // takes the new value.
    void insert(const QString &id, T value) {
        const auto found = m_index.constFind(id);
        if (found != m_index.cend()) {
            m_values[*found] = std::move(value);
            return;
        }
        m_index.insert(id, m_keys.size());
        m_keys.append(id);
        m_values.append(std::move(value));
    }
    // The value of `id`, null when absent.
    const T *find(const QString &id) const {
        const auto found = m_index.constFind(id);
        return found == m_index.cend() ? nullptr : &m_values[*found];
    }
    bool contains(const QString &id) const { return m_index.contains(id); }
    qsizetype size() const { return m_keys.size(); }
    bool isEmpty() const { return m_keys.isEmpty(); }
    void reserve(qsizetype n) {
        m_keys.reserve(n);
        m_values.reserve(n);
        m_index.reserve(n);
    }
    const QList<QString> &keys() const { return m_keys; }
    const QList<T> &values() const { return m_values; }

private:
    QList<QString> m_keys;
    QList<T> m_values;
    QHash<QString, qsizetype> m_index;
};

// Items keyed by their id, in the order given.
IdMap<LibraryItem> itemMap(const QList<LibraryItem> &items);

} // namespace mv::declutter
