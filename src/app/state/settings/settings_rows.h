#pragma once

// What the Settings tab shows and accepts, as plain functions of the state: the
// texts of the rows that depend on it, and the checks of the prompts' answers.

#include "app/data/models/app_settings.h"
#include "app/data/models/auto_transfer_rule.h"
#include "app/services/platform/network_service.h"

#include <QList>
#include <QString>

#include <optional>

namespace mv::settings_rows {

// The checks of the prompts' answers: none when the answer is not taken.
// A name not blank once trimmed, trimmed (device name and receive user name).
std::optional<QString> acceptedName(const QString &answer);
// A whole decimal number from 1024 to 65535.
std::optional<int> acceptedPort(const QString &answer);

// The Autotransfer header's trailing label: "Off" without rules, else "<n> active".
QString autotransferLabel(const QList<AutoTransferRule> &rules);
// The rule-list row's subtitle: "No rules yet", else "<n> of <m> rule(s) active".
QString rulesSubtitle(const QList<AutoTransferRule> &rules);

// The connection row: the status label and the local address, both with their
// stand-ins before the first status.
QString connectionSubtitle(const std::optional<NetStatus> &status);
QString connectionValue(const std::optional<NetStatus> &status);

// The Full Disk Access row: none while still asking; an error counts as not granted.
QString fullDiskAccessSubtitle(std::optional<bool> granted);
QString fullDiskAccessValue(std::optional<bool> granted);

// Whether the receive server is open to anyone while sharing the library.
bool libraryOpenToAll(const AppSettings &settings, const QString &password);
QString shareLibrarySubtitle(const AppSettings &settings, const QString &password);

// The receive password row.
QString passwordValue(const QString &password);
// `unreadable`: one may be set but the keyring cannot give it, so the server stays off.
QString passwordSubtitle(const QString &password, bool unreadable = false);

// Whether a change touches what the receive server was started with.
bool touchesReceiveServer(const AppSettings::Changes &changes);

} // namespace mv::settings_rows
