#pragma once

#include "app/services/server/inbox_routes.h"

#include <QString>
#include <QVariantList>

namespace mv::server {

// The inbox page: this device's name, the count and total size of the inbox, and one
// card per file (newest first) that downloads it; a small script reloads the page
// when the inbox's count changes. `files` holds maps with "path", "size",
// "modified" and "isImage". Every text from outside is escaped (links are
// percent-encoded), so names show as typed and never as markup.
QString buildWebUi(const QString &name, const QVariantList &files, const QString &platform, qint64 total);

// The receive server's page maker, over buildWebUi.
QByteArray webPage(const InboxPage &page);

} // namespace mv::server
