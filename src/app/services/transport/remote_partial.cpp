/*
 * Chooses the name an upload writes under before its final one, and keeps that name in a token so
 * a later attempt finds the same partial. remotePartialFor tries the caller's token first, reading
 * it through remotePartialOfToken, and otherwise draws a new random tag. What the one writes the
 * other must accept, so both build on the same suffix and tag length. No server is contacted here.
 */
#include "app/services/transport/remote_partial.h"

#include "app/core/no_replace.h"
#include "app/services/transport/remote_path.h"

#include <QRandomGenerator>

namespace mv {
namespace {

const QLatin1String kRemotePartialSuffix(durable::kPartialSuffix);
// Used both to write tags and to check them: with another length, tokens already handed out no
// longer match and their uploads start over.
constexpr int kPartialTagChars = 16;

QString partialFolderOf(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString partialInFolder(const QString &folder, const QString &name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// `name` cut to at most `bytes` UTF-8 bytes, at a character's start.
QString cutPartialStem(const QString &name, qsizetype bytes) {
    // The limit counts bytes, so a cut can fall inside a character. Trailing continuation bytes
    // (10xxxxxx) go first, then their lead byte: "aé" is 61 C3 A9, cut to 2 bytes it is 61 C3, and
    // dropping C3 leaves "a".
    QByteArray utf8 = name.toUtf8();
    if (utf8.size() <= bytes)
        return name;
    // The limit is negative when the tail alone is longer than nameMax; it then counts as 0 and
    // the stem is empty.
    utf8.truncate(std::max<qsizetype>(bytes, 0));
    while (!utf8.isEmpty() && (static_cast<unsigned char>(utf8.back()) & 0xC0) == 0x80)
        utf8.chop(1);
    if (!utf8.isEmpty() && (static_cast<unsigned char>(utf8.back()) & 0x80) != 0)
        utf8.chop(1);
    return QString::fromUtf8(utf8);
}

bool isTaggedPartial(const QString &name) {
    if (!name.endsWith(kRemotePartialSuffix))
        return false;
    const QString rest = name.left(name.size() - kRemotePartialSuffix.size());
    // The size test comes first because it keeps the index for the "." in range.
    if (rest.size() < kPartialTagChars + 1 || rest.at(rest.size() - kPartialTagChars - 1) != QLatin1Char('.'))
        return false;
    for (const QChar c : rest.right(kPartialTagChars)) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> remotePartialOfToken(const QString &kind, const QString &token) {
    const QString prefix = kind + QLatin1Char(':');
    if (!token.startsWith(prefix))
        return std::nullopt;
    const QString path = token.mid(prefix.size());
    const std::optional<QString> checked = checkRemotePath(path);
    // Only a path already in its checked form counts: "a//b" would be cleaned to "a/b", differs
    // from the token's text and is refused. A bare "<kind>:" is refused too.
    if (!checked || *checked != path || path.isEmpty())
        return std::nullopt;
    if (!isTaggedPartial(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)))
        return std::nullopt;
    return path;
}

RemotePartial remotePartialFor(const QString &kind, const QString &path, const std::optional<QString> &token,
                               int nameMax) {
    const QString folder = partialFolderOf(path);
    RemotePartial partial;
    if (token) {
        // Only a partial beside the final name: one elsewhere is not carried on.
        const std::optional<QString> named = remotePartialOfToken(kind, *token);
        if (named && partialFolderOf(*named) == folder) {
            partial.path = *named;
            partial.token = *token;
            partial.resumed = true;
            return partial;
        }
    }
    // Padding with zeros to 16 lower-case digits matters: a small random number would otherwise
    // give a shorter tag, which isTaggedPartial refuses on resuming.
    const QString tag = QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), kPartialTagChars, 16, QLatin1Char('0'));
    const QString tail = QLatin1Char('.') + tag + kRemotePartialSuffix;
    const QString leaf = path.mid(folder.isEmpty() ? 0 : folder.size() + 1);
    // The tail is kept whole and the stem gives way. With ".<16 hex>.murnavelle-partial" the tail
    // is 36 bytes, so a limit of 255 leaves 219 for the stem.
    const QString name = cutPartialStem(leaf, nameMax - tail.toUtf8().size()) + tail;
    partial.path = partialInFolder(folder, name);
    partial.token = kind + QLatin1Char(':') + partial.path;
    return partial;
}

} // namespace mv
