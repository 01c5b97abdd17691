/*
 * Turns sources, targets, server state and transfer history into the wording of the Home screen.
 * The functions keep no state between calls, so the same values give the same texts. The source
 * picked by chooseSource is meant for statusTexts, which also accepts none. The glance cards are
 * worked out separately, from the whole lists.
 */
#include "app/state/home/home_summary.h"

#include "app/core/format.h"
#include "app/core/platform_texts.h"

#include <cmath>
#include <limits>

namespace mv {

namespace {

const QString kDot = QStringLiteral(" \u00B7 ");

// The first two names joined, or `none` when there are none.
template <typename List, typename Name> QString firstTwo(const List &items, Name name, const QString &none)
{
    QStringList names;
    for (const auto &item : items) {
        // Names past the second are dropped without a mark; the card's figure still counts the
        // whole list.
        if (names.size() == 2)
            break;
        names << name(item);
    }
    return names.isEmpty() ? none : names.join(kDot);
}

// Sources the Devices card counts: what is plugged in or nearby, not the home folder,
// a server destination or a phone reached over Wi-Fi only.
bool counted(const ExplorerSource &s)
{
    return s.kind != SourceKind::server && s.kind != SourceKind::wifiOnly && s.id != QLatin1String("vol:~");
}

// A column value as a whole number, when it is one (an integer, or a real without a
// fraction that fits).
std::optional<std::int64_t> summaryWholeNumber(const sql::Row &row, const QString &column)
{
    if (!row.contains(column))
        return std::nullopt;
    const sql::Value &v = row[column];
    if (v.isInteger())
        return v.toInt64();
    if (v.isReal()) {
        const double d = v.toDouble();
        // The bound stays below the largest 64-bit integer (about 9.22e18), so the cast cannot
        // overflow. 3.0 gives 3; 3.5, infinity and NaN give no value.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A missing column, a null or a real gives an empty string; an integer is written out in digits.
QString textOf(const sql::Row &row, const QString &column)
{
    if (!row.contains(column))
        return {};
    const sql::Value &v = row[column];
    if (v.isText())
        return v.toText();
    if (v.isInteger())
        return QString::number(v.toInt64());
    return {};
}

GlanceCard lastTransfer(const AsyncValue<QList<sql::Row>> &history)
{
    const bool none = history.loading || history.hasError() || !history.value || history.value->isEmpty();
    if (none)
        return {QStringLiteral("\u2014"), QStringLiteral("Nothing sent yet"), false};
    // The first row is taken as the last transfer, so the order of the history rows matters here.
    const sql::Row &row = history.value->first();
    // A missing or fractional count reads as 0, and 0 takes the plural: "files to NAS".
    const std::int64_t succeeded = summaryWholeNumber(row, QStringLiteral("succeeded")).value_or(0);
    QString caption = (succeeded == 1 ? QStringLiteral("file") : QStringLiteral("files")) + QStringLiteral(" to ") +
                      textOf(row, QStringLiteral("target_name"));
    // The size is left out when it is missing, zero or negative.
    if (const auto bytes = summaryWholeNumber(row, QStringLiteral("bytes")); bytes && *bytes >= 1)
        caption += kDot + formatBytes(*bytes);
    return {QString::number(succeeded), caption, false};
}

} // namespace

QString greeting(QTime localTime)
{
    // An invalid time counts as noon and so gives "Good afternoon".
    const int hour = localTime.isValid() ? localTime.hour() : 12;
    if (hour < 5)
        return QStringLiteral("Working late");
    if (hour < 12)
        return QStringLiteral("Good morning");
    if (hour < 18)
        return QStringLiteral("Good afternoon");
    return QStringLiteral("Good evening");
}

std::optional<ExplorerSource> chooseSource(const QList<ExplorerSource> &sources)
{
    // Each rule makes its own pass over the whole list, so the kind of source outranks its
    // position: a camera listed last still beats a card listed first. Within one rule the earliest
    // match wins.
    auto first = [&](auto matches) -> std::optional<ExplorerSource> {
        for (const ExplorerSource &s : sources)
            if (matches(s))
                return s;
        return std::nullopt;
    };
    if (auto camera = first([](const ExplorerSource &s) { return s.kind == SourceKind::camera; }))
        return camera;
    // A card qualifies by its detail text alone; whether it is ejectable matters only to the next
    // rule.
    if (auto card = first([](const ExplorerSource &s) {
            return s.kind == SourceKind::volume && s.detail.startsWith(QLatin1String("Card"));
        }))
        return card;
    if (auto removable = first([](const ExplorerSource &s) {
            return s.kind == SourceKind::volume && s.id != QLatin1String("vol:~") && s.ejectable;
        }))
        return removable;
    return first([](const ExplorerSource &s) { return s.kind == SourceKind::peer; });
}

StatusTexts statusTexts(const std::optional<ExplorerSource> &source)
{
    if (!source)
        return {QStringLiteral("Nothing"), QStringLiteral("plugged in yet"), QStringLiteral("Open Devices"),
                QStringLiteral("  \u00B7  ") + platform_texts::kHomeNothingConnected.toString()};
    const QString open = QStringLiteral("Open it in Devices");
    // A note comes before the kind: a camera with a note is shown as locked or waking up, not as
    // ready. Locked is recognised by the note's first word, so rewording that note changes the
    // title line too.
    if (source->note) {
        const bool locked = source->note->startsWith(QLatin1String("Unlock"));
        return {source->name, locked ? QStringLiteral("is locked") : QStringLiteral("is waking up"), open,
                QStringLiteral("  \u00B7  ") + *source->note};
    }
    QString state = QStringLiteral("is ready");
    if (source->kind == SourceKind::peer)
        state = QStringLiteral("is nearby");
    else if (source->kind == SourceKind::volume)
        state = QStringLiteral("is mounted");
    return {source->name, state, open, QStringLiteral(" to browse and copy.")};
}

std::array<GlanceCard, 4> glanceCards(const QList<ExplorerSource> &sources, const QList<TransferTarget> &targets,
                                      const ServerState &server, const AsyncValue<QList<sql::Row>> &history)
{
    QList<ExplorerSource> devices;
    for (const ExplorerSource &s : sources)
        if (counted(s))
            devices << s;
    std::array<GlanceCard, 4> cards;
    // Slots are filled by GlanceKind value, so the array follows the enum's order, and a new kind
    // needs a larger array as well.
    cards[int(GlanceKind::devices)] = {
        QString::number(devices.size()),
        firstTwo(devices, [](const ExplorerSource &s) { return s.name; }, QStringLiteral("Nothing connected")),
        !devices.isEmpty()};
    cards[int(GlanceKind::routes)] = {
        QString::number(targets.size()),
        firstTwo(targets, [](const TransferTarget &t) { return t.name(); }, QStringLiteral("No destinations yet")),
        false};
    if (server.running) {
        // The server can be running with no address known yet; an absent and an empty address both
        // read "Listening".
        const QString address = server.address.value_or(QString());
        cards[int(GlanceKind::receive)] = {QStringLiteral("On"),
                                           address.isEmpty() ? QStringLiteral("Listening") : address, true};
    } else {
        cards[int(GlanceKind::receive)] = {QStringLiteral("Off"), QStringLiteral("Other devices can\u2019t send here"),
                                           false};
    }
    cards[int(GlanceKind::lastTransfer)] = lastTransfer(history);
    return cards;
}

} // namespace mv
