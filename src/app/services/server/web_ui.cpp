/*
 * Builds the inbox's HTML page as one string from a template resource cut into named pieces. It
 * works from the inside out: a preview goes into its card, and the cards and the top piece go into
 * the page. Values are inserted exactly as given, so escaping is up to the code that passes them.
 * The pieces are the only shared state, loaded at first use and read-only afterwards. A missing
 * template, piece or value throws std::runtime_error instead of giving a partial page.
 */
#include "app/services/server/web_ui.h"

#include "app/core/format.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>
#include <QVariantMap>

#include <stdexcept>

namespace mv::server {
namespace {

using Values = QHash<QString, QString>;

// The page's pieces from the template resource, by name.
QHash<QString, QString> loadFragments() {
    QFile file(QStringLiteral(":/mv/web/inbox.html"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the page template is missing from the program");
    const QString text = QString::fromUtf8(file.readAll());
    // A marker must fill its whole line and its name may hold only lower-case letters; anything
    // else stays as text in the piece above it.
    static const QRegularExpression marker(QStringLiteral("^<!-- fragment ([a-z]+) -->\\n"),
                                           QRegularExpression::MultilineOption);
    QHash<QString, QString> fragments;
    QRegularExpressionMatchIterator it = marker.globalMatch(text);
    QRegularExpressionMatch current;
    // A piece ends where the next marker starts, so each one is stored a step late, once that
    // marker is found. Text before the first marker is dropped, and the last piece is stored after
    // the loop.
    while (it.hasNext()) {
        const QRegularExpressionMatch next = it.next();
        if (current.hasMatch())
            fragments.insert(current.captured(1), text.mid(current.capturedEnd(), next.capturedStart() - current.capturedEnd()));
        current = next;
    }
    if (current.hasMatch())
        fragments.insert(current.captured(1), text.mid(current.capturedEnd()));
    // Pieces lose their trailing newlines so they can sit inside a line; buildWebUi adds its own
    // where it joins them.
    for (QString &fragment : fragments) {
        while (fragment.endsWith(u'\n'))
            fragment.chop(1);
    }
    return fragments;
}

const QString &fragment(const QString &name) {
    // If loading throws, the static stays unset and the next call tries again.
    static const QHash<QString, QString> fragments = loadFragments(); // read once, from any thread
    const auto it = fragments.constFind(name);
    if (it == fragments.cend())
        throw std::runtime_error("the page template has no piece named " + name.toStdString());
    return *it;
}

// Replaces each {{key}} in one pass: a value is never searched for keys, so a name
// holding "{{cards}}" stays text.
QString fill(const QString &templ, const Values &values) {
    // With x set to 1, "a{{x}}b" has open at 1 and close at 4, so the key is "x", copying resumes
    // at 6 and the result is "a1b".
    QString out;
    out.reserve(templ.size() * 2);
    qsizetype at = 0;
    for (;;) {
        const qsizetype open = templ.indexOf(QLatin1String("{{"), at);
        const qsizetype close = open < 0 ? -1 : templ.indexOf(QLatin1String("}}"), open + 2);
        // An opening "{{" with no "}}" after it is copied as plain text with the rest.
        if (close < 0) {
            out += QStringView(templ).mid(at);
            return out;
        }
        const QString key = templ.mid(open + 2, close - open - 2);
        out += QStringView(templ).mid(at, open - at);
        const auto value = values.constFind(key);
        if (value == values.cend())
            throw std::runtime_error("the page template names an unknown value " + key.toStdString());
        out += *value;
        at = close + 2;
    }
}

// Text for the page: markup characters and the double quote are escaped. Every
// attribute of the page is double-quoted, so the single quote may stay.
QString esc(const QString &text) {
    QString out = text;
    // The ampersand goes first: done later, it would turn the "&lt;" made from "<" into
    // "&amp;lt;".
    out.replace(u'&', QLatin1String("&amp;"));
    out.replace(u'<', QLatin1String("&lt;"));
    out.replace(u'>', QLatin1String("&gt;"));
    out.replace(u'"', QLatin1String("&quot;"));
    return out;
}

QString basename(const QString &path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

QString countText(qsizetype files, qint64 total) {
    return QStringLiteral("%1 FILE%2 · %3").arg(files).arg(files == 1 ? QString() : QStringLiteral("S"), formatBytes(total));
}

QString card(const QVariantMap &file) {
    const QString path = file.value(QStringLiteral("path")).toString();
    // One component: "/" inside the path is encoded too, and the route reads it back.
    const QString href = QString::fromLatin1(QUrl::toPercentEncoding(path));
    const bool image = file.value(QStringLiteral("isImage")).toBool();
    const QString preview = image ? fill(fragment(QStringLiteral("image")), {{QStringLiteral("href"), href}})
                                  : fragment(QStringLiteral("other"));
    // The preview is finished markup, so it is not escaped again.
    return fill(fragment(QStringLiteral("card")),
                {{QStringLiteral("href"), href},
                 {QStringLiteral("basename"), esc(basename(path))},
                 {QStringLiteral("path"), esc(path)},
                 {QStringLiteral("kind"), image ? QString() : QStringLiteral(" video")},
                 {QStringLiteral("preview"), preview},
                 {QStringLiteral("size"), formatBytes(file.value(QStringLiteral("size")).toLongLong())},
                 {QStringLiteral("modified"), file.value(QStringLiteral("modified")).toString()}});
}

} // namespace

QString buildWebUi(const QString &name, const QVariantList &files, const QString &platform, qint64 total) {
    QString cards;
    for (const QVariant &file : files)
        cards += card(file.toMap()) + u'\n';
    // The chosen piece goes in as a value, so a {{key}} inside it would not be filled.
    const QString top = files.isEmpty() ? fragment(QStringLiteral("empty")) : fragment(QStringLiteral("bar"));
    return fill(fragment(QStringLiteral("page")),
                {{QStringLiteral("name"), esc(name)},
                 {QStringLiteral("platform"), esc(platform)},
                 {QStringLiteral("count"), countText(files.size(), total)},
                 {QStringLiteral("top"), top + u'\n'},
                 {QStringLiteral("cards"), cards},
                 {QStringLiteral("files"), QString::number(files.size())}}) +
           u'\n';
}

QByteArray webPage(const InboxPage &page) {
    return buildWebUi(page.name, page.entries, page.platform, page.totalSize).toUtf8();
}

} // namespace mv::server
