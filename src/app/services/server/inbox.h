#pragma once

#include "app/services/server/inbox_paths.h"
#include "app/services/server/received_file.h"

#include <QList>
#include <QString>

#include <functional>
#include <mutex>

namespace mv::server {

inline constexpr char kInboxName[] = "Murnavelle Inbox";
inline constexpr char kPartialsName[] = ".murnavelle-partials";

// The inbox folder and the list of its files. The list is shared by the server's
// threads and the screens: every member may be called from any thread. The disk
// work (folders, rescan, clear, delete) blocks: call it off the event loop.
class Inbox {
public:
    // `documentsFolder` is where the inbox and the folder of partial uploads go.
    explicit Inbox(QString documentsFolder);

    // The inbox folder, created with its parents when missing, at every call.
    // Throws FileSystemError when it cannot be made.
    QString folder();
    // The inbox's real path, for the routes.
    InboxRoot root();
    // The folder of partial uploads beside the inbox, created on every call.
    QString partialsFolder();

    QList<ReceivedFile> newestFirst() const;
    int count() const;
    // Counts the changes of the list: every record, rescan, clear and remove moves it
    // on, so what was made from the list is current while it stays the same.
    quint64 generation() const;
    // The list, newest first, with the generation it is of.
    struct Snapshot {
        quint64 generation = 0;
        QList<ReceivedFile> newestFirst;
    };
    Snapshot snapshot() const;
    // Drops the entries with the file's absolute path, appends it, publishes.
    void record(const ReceivedFile &file);

    // Rebuilds the list from the disk (links that stay inside are followed) and
    // publishes. Folders that cannot be read are passed over (one warning with their count).
    void rescan();
    // Deletes everything in the inbox (links, not what they point at), empties the
    // list and publishes. The partial uploads stay.
    void clear();
    // Deletes the file, drops its entries, publishes. Throws FileSystemError when the
    // file stays; its entry stays too. A file already gone just loses its entry.
    void remove(const QString &absPath);

    // Called after every change, on the thread that made it.
    void setOnChange(std::function<void()> onChange);

private:
    void publish();

    const QString m_documents;
    mutable std::mutex m_mutex;
    QList<ReceivedFile> m_files; // oldest first
    quint64 m_generation = 0;    // moved on with every change of m_files
    std::function<void()> m_onChange;
};

} // namespace mv::server
