/*
 * Holds the ids picked for deletion and turns them, together with a scan result, into labels,
 * captions, confirmation texts and messages. A review begins with startChoice, changes through
 * ReviewChoice, is summed up by planDelete and worded by deleteTitle and deleteBody;
 * deletedMessage then words the outcome from the ids that went and the earlier result.
 * ReviewChoice stores its ids twice, in a list for the order and in a set for quick lookup, so
 * each change has to reach both. The cleanup functions keep no state and word scan progress,
 * totals and category rows.
 */
#include "app/state/declutter/declutter_review.h"

#include "app/core/format.h"
#include "app/core/motion.h"
#include "app/core/platform_texts.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mv {

// Goes through add(), so a repeated id is taken once, at its first place: a, b, a becomes a, b.
ReviewChoice::ReviewChoice(const QStringList &ids)
{
    for (const QString &id : ids)
        add(id);
}

void ReviewChoice::add(const QString &id)
{
    // Without this check a second add would put the id in the list twice but in the set once, and
    // remove(), which takes out one list entry, would leave the two out of step.
    if (m_set.contains(id))
        return;
    m_set.insert(id);
    m_ids.append(id);
}

void ReviewChoice::remove(const QString &id)
{
    // The set says whether the id was there, so the linear search through the list runs just for a
    // chosen id.
    if (m_set.remove(id))
        m_ids.removeOne(id);
}

void ReviewChoice::toggle(const QString &id)
{
    if (contains(id))
        remove(id);
    else
        add(id);
}

void ReviewChoice::clear()
{
    m_ids.clear();
    m_set.clear();
}

void ReviewChoice::prune(const QList<declutter::LibraryItem> &items)
{
    // Collecting the present ids first keeps the work to one pass over the items and one over the
    // choice, instead of a search through the items for each id.
    QSet<QString> present;
    present.reserve(items.size());
    for (const declutter::LibraryItem &item : items)
        present.insert(item.id());
    QStringList kept;
    for (const QString &id : std::as_const(m_ids))
        if (present.contains(id))
            kept.append(id);
    // The kept ids are a part of m_ids in the same order, so equal sizes mean that nothing was
    // dropped and both members can stay as they are.
    if (kept.size() == m_ids.size())
        return;
    m_ids = kept;
    // Rebuilt from the kept list so that contains() and ids() go on agreeing.
    m_set = QSet<QString>(kept.cbegin(), kept.cend());
}

namespace review {
namespace {

// Puts the number before the matching form, and the forms may be whole phrases: 1 gives "1 item",
// 0 gives "0 items", and 2 can give "2 are RAW+JPEG pairs".
QString plural(qsizetype n, const QString &one, const QString &many)
{
    return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

// A QSet has no order of its own, so the order is taken from the items. An id that belongs to none
// of them drops out.
QStringList inItemOrder(const QList<LibraryItem> &items, const QSet<QString> &ids)
{
    QStringList out;
    for (const LibraryItem &item : items)
        if (ids.contains(item.id()))
            out.append(item.id());
    return out;
}

// Looks the ids up in the whole result, not in one category. An id the result doesn't hold, or an
// item without a size, adds 0.
std::int64_t bytesOf(const DeclutterResult &result, const QStringList &ids)
{
    std::int64_t sum = 0;
    for (const QString &id : ids)
        if (const LibraryItem *item = result.items().find(id))
            sum += item->bytes().value_or(0);
    return sum;
}

const QString kDot = QStringLiteral(" \u00B7 ");

} // namespace

// The order matters beyond display: two choices compare equal just when their id lists match in
// order, so the unordered preselection is put in item order first.
ReviewChoice startChoice(DeclutterCategory category, const DeclutterResult &result)
{
    return ReviewChoice(inItemOrder(items(category, result), preselected(category, result)));
}

QStringList suggested(DeclutterCategory category, const DeclutterResult &result)
{
    const QList<LibraryItem> all = items(category, result);
    // A grouped category suggests its preselection, the same ids as startChoice; elsewhere each
    // item counts as suggested.
    if (grouped(category))
        return inItemOrder(all, preselected(category, result));
    QStringList ids;
    ids.reserve(all.size());
    for (const LibraryItem &item : all)
        ids.append(item.id());
    return ids;
}

bool allSuggestedChosen(const QStringList &suggested, const ReviewChoice &choice)
{
    // With nothing suggested the loop below would find nothing missing and answer true, and
    // selectLabel would then offer "Select none".
    if (suggested.isEmpty())
        return false;
    // The choice may hold further ids; what counts is that no suggested one is missing.
    for (const QString &id : suggested)
        if (!choice.contains(id))
            return false;
    return true;
}

QString selectLabel(DeclutterCategory category, bool allChosen)
{
    if (allChosen)
        return QStringLiteral("Select none");
    return grouped(category) ? QStringLiteral("Select suggested") : QStringLiteral("Select all");
}

std::int64_t chosenBytes(const QList<LibraryItem> &items, const ReviewChoice &choice)
{
    // Only the passed items are summed, so a chosen id that isn't among them adds nothing here.
    std::int64_t sum = 0;
    for (const LibraryItem &item : items)
        if (choice.contains(item.id()))
            sum += item.bytes().value_or(0);
    return sum;
}

QString selectionText(qsizetype count, std::int64_t bytes)
{
    // The count alone decides: one chosen item of unknown size still gets the description, not the
    // hint.
    if (count == 0)
        return QStringLiteral("Tap to choose");
    return describeSelection(count, bytes);
}

QString deleteLabel(qsizetype count, std::int64_t bytes)
{
    if (count == 0)
        return QStringLiteral("Delete");
    QString label = QStringLiteral("Delete ") + QString::number(count);
    // Sizes can all be unknown and add up to 0. The label then stays "Delete 2", without a size
    // after the dot.
    if (bytes >= 1)
        label += kDot + formatBytes(bytes);
    return label;
}

QString caption(DeclutterCategory category, const LibraryItem &item)
{
    // A blurry photo is judged by its sharpness, so that figure replaces the size and duration. A
    // dash stands in when it wasn't measured.
    if (category == DeclutterCategory::blurry) {
        if (!item.sharpness())
            return QStringLiteral("Sharpness \u2014");
        // Rounds to the nearest whole number, halves away from zero: 41.6 shows as 42 and 12.5 as
        // 13.
        return QStringLiteral("Sharpness ") + QString::number(std::llround(*item.sharpness()));
    }
    QStringList parts;
    if (item.bytes())
        parts.append(formatBytes(*item.bytes()));
    // In the large videos category a duration is shown without asking isVideo(); elsewhere the
    // item must be a video as well.
    if ((category == DeclutterCategory::largeVideos || item.isVideo()) && item.duration())
        parts.append(formatDuration(std::chrono::seconds(*item.duration())));
    // The dot goes only between parts that exist, so a lone size has none, and an item with
    // neither part gets an empty caption.
    return parts.join(kDot);
}

QString groupHeading(DeclutterCategory category, const DeclutterGroup &group)
{
    // The category is asked before the media type, so a group of duplicate videos reads "copies",
    // not "clips".
    QString noun = QStringLiteral("shots");
    if (category == DeclutterCategory::duplicates)
        noun = QStringLiteral("copies");
    else if (group.best().isVideo())
        noun = QStringLiteral("clips");
    return QString::number(group.items().size()) + QLatin1Char(' ') + noun;
}

QString groupDate(std::int64_t takenAt)
{
    // The C locale keeps the month names in English whatever language the system uses. The time is
    // in seconds here, not milliseconds.
    return QLocale::c().toString(QDateTime::fromSecsSinceEpoch(takenAt), QStringLiteral("d MMM yyyy, HH:mm"));
}

DeletePlan planDelete(DeclutterCategory category, const DeclutterResult &result, const ReviewChoice &choice)
{
    DeletePlan plan;
    // The whole choice is taken over. An id the result can't find stays in the plan's ids and so
    // in the title's count, but adds no bytes and no pair.
    plan.ids = choice.ids();
    for (const QString &id : std::as_const(plan.ids)) {
        const LibraryItem *item = result.items().find(id);
        if (!item)
            continue;
        plan.bytes += item->bytes().value_or(0);
        if (item->pairing() == declutter::Pairing::rawJpeg)
            ++plan.rawJpegPairs;
    }
    for (const DeclutterGroup &group : groups(category, result)) {
        // Starting from false for an empty group matters, as the loop would otherwise leave it
        // true and count it as whole. With two of three items chosen, the third turns it false.
        bool whole = !group.items().isEmpty();
        for (const LibraryItem &item : group.items())
            whole = whole && choice.contains(item.id());
        if (whole)
            ++plan.wholeGroups;
    }
    return plan;
}

QString deleteTitle(const DeletePlan &plan)
{
    return QStringLiteral("Delete ") + plural(plan.ids.size(), QStringLiteral("item"), QStringLiteral("items")) +
           QLatin1Char('?');
}

QString deleteBody(const DeletePlan &plan)
{
    // The paragraphs run from the most particular warning to the general facts, and a zero count
    // or size leaves its paragraph out. Two pairs give "2 are RAW+JPEG pairs; both files go."
    QStringList paragraphs;
    if (plan.rawJpegPairs > 0)
        paragraphs.append(plural(plan.rawJpegPairs, QStringLiteral("is a RAW+JPEG pair"),
                                 QStringLiteral("are RAW+JPEG pairs")) +
                          QStringLiteral("; both files go."));
    if (plan.wholeGroups > 0)
        paragraphs.append(QStringLiteral("That includes every copy of ") +
                          plural(plan.wholeGroups, QStringLiteral("shot"), QStringLiteral("shots")) +
                          QLatin1Char('.'));
    // This note is added for every plan, whatever its counts.
    paragraphs.append(platform_texts::kDeclutterTrashNote.toString());
    if (plan.bytes > 0)
        paragraphs.append(QStringLiteral("Frees about ") + formatBytes(plan.bytes) + QLatin1Char('.'));
    return paragraphs.join(QStringLiteral("\n\n"));
}

QString deletedMessage(const QStringList &went, const DeclutterResult &before)
{
    // Count and size come from the ids that really went, not from the plan, so a deletion that
    // took two of five items reports 2.
    if (went.isEmpty())
        return QStringLiteral("Nothing was deleted.");
    QString message = QStringLiteral("Deleted ") + QString::number(went.size());
    const std::int64_t bytes = bytesOf(before, went);
    if (bytes >= 1)
        message += kDot + formatBytes(bytes) + QStringLiteral(" freed");
    return message;
}

QString deleteFailedMessage(const QString &error)
{
    return QStringLiteral("Couldn\u2019t delete: ") + error;
}

QString notClutterMessage(qsizetype count)
{
    // The ending fits one and many alike, so only the noun changes with the count.
    return plural(count, QStringLiteral("item"), QStringLiteral("items")) +
           QStringLiteral(" won\u2019t be suggested again");
}

QString notClutterFailedMessage(const QString &error)
{
    return QStringLiteral("Couldn\u2019t mark as not clutter: ") + error;
}

QString doneBody(DeclutterCategory category)
{
    return QStringLiteral("Every ") + title(category).toLower() + QStringLiteral(" suggestion has been handled.");
}

} // namespace review

namespace cleanup {

QString permissionBody(const QString &errorText)
{
    // The fixed sentence brings its own leading space, so the error text should end as a full
    // sentence without one.
    return errorText + QStringLiteral(" Everything is checked on this device; nothing is uploaded.");
}

QString introBody(const QString &errorText)
{
    QString body = QStringLiteral(
        "Murnavelle looks through the photos and videos on this device for duplicates, similar shots, screenshots, "
        "large videos and blurry photos. It all happens on the device, and nothing is deleted until you have "
        "reviewed it.");
    if (!errorText.isEmpty())
        body += QStringLiteral("\n\nThe last scan failed: ") + errorText;
    return body;
}

QString progressStep(const std::optional<declutter::DeclutterProgress> &progress)
{
    return progress ? progress->step : QStringLiteral("Starting\u2026");
}

QString progressCount(const std::optional<declutter::DeclutterProgress> &progress)
{
    // Without a positive total there is nothing to count towards, so the text stays empty instead
    // of reading "0 of 0".
    if (!progress || progress->total < 1)
        return {};
    return formatCount(progress->done) + QStringLiteral(" of ") + formatCount(progress->total);
}

std::optional<double> progressValue(const std::optional<declutter::DeclutterProgress> &progress)
{
    // A zero total can't be divided by. No value differs from 0.0, which would draw an empty bar.
    if (!progress || progress->total == 0)
        return std::nullopt;
    // 1234 of 5000 gives 0.2468. The clamp keeps the bar at full if the done count runs past the
    // total, as with 5100 of 5000.
    return std::clamp(double(progress->done) / double(progress->total), 0.0, 1.0);
}

QString scannedText(int scanned)
{
    return QStringLiteral("Scanned ") + formatCount(scanned) + QStringLiteral(" photos and videos");
}

QString unlookedText(int unlooked)
{
    if (unlooked < 1)
        return {};
    // One photo gets its own sentence because the verb and pronouns change along with the noun.
    if (unlooked == 1)
        return QStringLiteral("1 photo could not be looked at: its file is damaged or could not be read. "
                              "Only an exact copy of it can be found.");
    return formatCount(unlooked) +
           QStringLiteral(" photos could not be looked at: their files are damaged or could not be read. "
                          "Only exact copies of them can be found.");
}

QString headline(std::int64_t reclaimableBytes)
{
    // Uses the same limit as headlineNote(), so the headline and the note below it agree on
    // whether there is anything to free. Change both together.
    if (reclaimableBytes < 1)
        return QStringLiteral("Looking tidy");
    return formatBytes(reclaimableBytes) + QStringLiteral(" to free");
}

QString headlineNote(std::int64_t reclaimableBytes)
{
    if (reclaimableBytes < 1)
        return QStringLiteral("No duplicates, similar shots or screenshots found.");
    return QStringLiteral("From duplicates, similar shots and screenshots alone. Open a category to choose what goes.");
}

QString rescanFailed(const QString &errorText)
{
    return QStringLiteral("The last rescan failed: ") + errorText;
}

std::optional<QString> categoryValue(DeclutterCategory category, const DeclutterResult &result)
{
    const QList<declutter::LibraryItem> all = items(category, result);
    if (all.isEmpty())
        return std::nullopt;
    QStringList parts;
    // Only grouped categories lead with a group count, so a full row reads like "2 groups · 5
    // items · 5.0 MB" and an ungrouped one starts at the items.
    if (grouped(category)) {
        const qsizetype n = groups(category, result).size();
        parts.append(QString::number(n) + (n == 1 ? QStringLiteral(" group") : QStringLiteral(" groups")));
    }
    parts.append(formatCount(all.size()) + (all.size() == 1 ? QStringLiteral(" item") : QStringLiteral(" items")));
    // A category can hold items and still have nothing to reclaim; the size is then left out
    // instead of shown as zero.
    if (const std::int64_t bytes = reclaimable(category, result); bytes > 0)
        parts.append(formatBytes(bytes));
    return parts.join(QStringLiteral(" \u00B7 "));
}

} // namespace cleanup

} // namespace mv
