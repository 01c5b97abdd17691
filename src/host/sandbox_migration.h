#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <functional>

namespace mv::host {

// The one-time move of App's preferences and database out of the container of an
// older sandboxed (Flatpak) install, run before App starts so its first reads see
// the moved data. Inside the container, "config/" and "data/" stand for the
// configuration and data folders. It writes no marker: every start checks again,
// and once the preferences hold an App key and the database exists it does nothing.
// It never stops the start-up; what fails is logged and tried again next start, after
// the staged copies of a start that was killed halfway are removed.
struct SandboxMigration {
    // The container: ~/.var/app/<app id>.
    QString container;
    // Where App reads its preferences and opens its database.
    QString preferenceFile;
    QString databaseFile;
    // The same two files inside the container.
    QString containerPreferenceFile() const;
    QString containerDatabaseFile() const;
    // The paths below the configuration and data folders that both sides share.
    QString preferenceRelative;
    QString databaseRelative;

    // Called before each database file is given its final name; answering false fails
    // that step as the file system would (tests use it to fail halfway).
    std::function<bool(const QString &finalPath)> beforePlace;
    // Called after each block of a file's staged copy with the bytes copied so far
    // (tests use it to kill the process in the middle of a copy).
    std::function<void(const QString &source, qint64 copied)> afterBlock;

    // App's own locations, computed as App computes them, and the container of the
    // app id `appId` (the desktop file name).
    static SandboxMigration standard(const QString &appId);

    // Does nothing when the environment says the program itself runs sandboxed.
    void run(const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) const;

private:
    void removeLeftovers() const;
    void movePreferences() const;
    void moveDatabase() const;
};

} // namespace mv::host
