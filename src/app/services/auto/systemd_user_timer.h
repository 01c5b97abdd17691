#pragma once

#include "app/services/auto/background_scheduler.h"

#include <QStringList>

#include <chrono>

namespace mv {

// The periodic background task as a systemd user timer: a oneshot service that runs
// this program's headless pass, and a timer that starts it every 15 minutes. The
// unit files go to the user's systemd folder and `systemctl --user` loads them.
class SystemdUserTimer : public PeriodicTaskScheduler {
public:
    static constexpr char kUnitName[] = "murnavelle-autotransfer";
    static constexpr std::chrono::seconds kPeriod{900};
    static constexpr std::chrono::seconds kPassTimeLimit{3600};
    static constexpr std::chrono::seconds kCommandTimeout{10};

    struct Options {
        QString program{};    // empty: this program
        QString unitFolder{}; // empty: $XDG_CONFIG_HOME/systemd/user (~/.config when unset)
        QString systemctl{};  // empty: looked up on PATH by init
    };

    SystemdUserTimer();
    explicit SystemdUserTimer(Options options);

    QCoro::Task<> init() override;
    QCoro::Task<> schedule(bool unmeteredOnly) override;
    QCoro::Task<> cancel() override;
    QString name() const override { return QStringLiteral("systemd user timer"); }

    QString servicePath() const;
    QString timerPath() const;

    // The variables of this program's documented environment, as they are set in
    // this process: the pass that systemd starts sees the same library and log.
    using Environment = QList<std::pair<QString, QString>>;
    static Environment passEnvironment();

    // The unit texts. A program path or a variable that no unit file can hold throws.
    static QString serviceText(const QString &program, bool unmeteredOnly, const Environment &environment = {});
    static QString timerText();
    // `path` as the quoted first word of ExecStart.
    static QString execQuoted(const QString &path);
    static QString defaultUnitFolder();

private:
    // Writes the text unless the file holds it already; answers whether it wrote.
    static bool writeIfChanged(const QString &path, const QString &text);
    QCoro::Task<> systemctl(QStringList arguments);

    Options m_options;
    // Unit files were written since the last successful daemon-reload.
    bool m_reloadPending = false;
};

} // namespace mv
