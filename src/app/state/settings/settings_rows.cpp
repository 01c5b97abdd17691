/*
 * Pure functions that turn settings, rules and statuses into row texts, and typed answers into
 * values. They keep no state and change nothing, so the same input gives the same result. An empty
 * optional means "not known yet" for a status going in and "not accepted" for an answer coming
 * out.
 */
#include "app/state/settings/settings_rows.h"

#include "app/state/receive/server_controller.h"

#include "app/core/platform_texts.h"

#include <algorithm>

namespace mv::settings_rows {

std::optional<QString> acceptedName(const QString &answer)
{
    const QString trimmed = answer.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

std::optional<int> acceptedPort(const QString &answer)
{
    // Digits only: toInt alone would take "+2000", " 2000" or "0x7d0".
    if (answer.isEmpty() || answer.size() > 5 || !std::all_of(answer.begin(), answer.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        }))
        return std::nullopt;
    const int port = answer.toInt();
    if (port < 1024 || port > 65535)
        return std::nullopt;
    return port;
}

namespace {
qsizetype enabledCount(const QList<AutoTransferRule> &rules)
{
    return std::count_if(rules.begin(), rules.end(), [](const AutoTransferRule &r) { return r.enabled(); });
}
} // namespace

QString autotransferLabel(const QList<AutoTransferRule> &rules)
{
    if (rules.isEmpty())
        return QStringLiteral("Off");
    // "Off" is for an empty list only: two rules that are both disabled give "0 active".
    return QStringLiteral("%1 active").arg(enabledCount(rules));
}

QString rulesSubtitle(const QList<AutoTransferRule> &rules)
{
    if (rules.isEmpty())
        return QStringLiteral("No rules yet");
    // The noun follows the total, not the enabled count: "0 of 1 rule active", "1 of 3 rules
    // active".
    const QString noun = rules.size() == 1 ? QStringLiteral("rule") : QStringLiteral("rules");
    return QStringLiteral("%1 of %2 %3 active").arg(enabledCount(rules)).arg(rules.size()).arg(noun);
}

QString connectionSubtitle(const std::optional<NetStatus> &status)
{
    if (!status)
        return QStringLiteral("Checking\u2026");
    return status->label();
}

QString connectionValue(const std::optional<NetStatus> &status)
{
    // A status without an address, or with an empty one, shows the same dash as no status at all.
    if (!status || !status->ip || status->ip->isEmpty())
        return QStringLiteral("\u2014");
    return *status->ip;
}

QString fullDiskAccessSubtitle(std::optional<bool> granted)
{
    if (!granted)
        return QStringLiteral("Checking\u2026");
    return (*granted ? platform_texts::kFullDiskAccessOn : platform_texts::kFullDiskAccessOff).toString();
}

QString fullDiskAccessValue(std::optional<bool> granted)
{
    if (!granted)
        return QStringLiteral("\u2014");
    return *granted ? QStringLiteral("ON") : QStringLiteral("OFF");
}

bool libraryOpenToAll(const AppSettings &settings, const QString &password)
{
    // Requiring a password closes the library only when one is set: with sharing on, the
    // requirement on and an empty password, this is still true.
    return settings.shareLibrary() && (!settings.serverRequiresPassword() || password.isEmpty());
}

QString shareLibrarySubtitle(const AppSettings &settings, const QString &password)
{
    if (libraryOpenToAll(settings, password))
        return QStringLiteral("Anyone on this network can browse your photos \u2014 set a password");
    return platform_texts::kShareLibraryNote.toString();
}

QString passwordValue(const QString &password)
{
    // Eight dots whatever the length, so the row does not reveal how long the password is.
    return password.isEmpty() ? QStringLiteral("NONE") : QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
}

QString passwordSubtitle(const QString &password, bool unreadable)
{
    // Tested first, since an unreadable password must not be shown as "Not set". The shared text
    // gets a capital and a full stop here, "abc" becoming "Abc."; it must not be empty, as its
    // first character is read.
    if (unreadable)
        return kPasswordUnreadable.at(0).toUpper() + kPasswordUnreadable.mid(1) + QLatin1Char('.');
    return password.isEmpty() ? QStringLiteral("Not set \u2014 receiving stays open") : QString();
}

bool touchesReceiveServer(const AppSettings::Changes &c)
{
    // Tests whether a field is set, not its value: switching discoverable off counts as much as
    // switching it on.
    return c.deviceName || c.serverPort || c.serverUsername || c.serverRequiresPassword || c.discoverable ||
           c.shareLibrary;
}

} // namespace mv::settings_rows
