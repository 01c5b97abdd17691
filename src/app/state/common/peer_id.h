#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace mv {

class PreferenceStore;

// This installation's id in peer discovery: the time it was first made, in
// microseconds since the epoch, in base 36 (0-9, a-z). Once `loadSelfPeerId` has
// run, the stored one; before that, or when the store could not be read, an id made
// for this run.
QString selfPeerId();

// Reads the id kept under "peer_id", making and storing one the first time. An
// unreadable or unwritable store leaves this run with an id of its own and a warning:
// peers then see a new device until the store works again.
QCoro::Task<QString> loadSelfPeerId(PreferenceStore store);

// The form of an id: base 36 digits in lower case.
bool isPeerIdText(const QString &text);

} // namespace mv
