#pragma once

// The rules and texts of the clean-up page and of the review of one category: which
// items are chosen, what the buttons say, the tile captions, the confirmation and the
// messages after a deletion or a "not clutter" mark. Pure functions of a result and
// a choice, so the screens only show them.

#include "app/services/declutter/declutter_result.h"
#include "app/services/declutter/declutter_scanner.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace mv {

// An ordered set of asset ids: the order in which they were chosen.
class ReviewChoice {
public:
    ReviewChoice() = default;
    explicit ReviewChoice(const QStringList &ids);

    bool contains(const QString &id) const { return m_set.contains(id); }
    qsizetype size() const { return m_ids.size(); }
    bool isEmpty() const { return m_ids.isEmpty(); }
    const QStringList &ids() const { return m_ids; }
    QSet<QString> set() const { return m_set; }

    void add(const QString &id);
    void remove(const QString &id);
    // Removes it when chosen, else adds it.
    void toggle(const QString &id);
    void clear();
    // Keeps only the ids among `items`, in their order of choice.
    void prune(const QList<declutter::LibraryItem> &items);

    friend bool operator==(const ReviewChoice &a, const ReviewChoice &b) { return a.m_ids == b.m_ids; }

private:
    QStringList m_ids;
    QSet<QString> m_set;
};

namespace review {

using declutter::DeclutterCategory;
using declutter::DeclutterGroup;
using declutter::DeclutterResult;
using declutter::LibraryItem;

// The choice a review starts with: every group's extras for duplicates and similar
// shots, in item order; nothing for the other categories.
ReviewChoice startChoice(DeclutterCategory category, const DeclutterResult &result);
// What "Select suggested" or "Select all" adds, in item order.
QStringList suggested(DeclutterCategory category, const DeclutterResult &result);
// Whether the choice holds all of a non-empty suggested set.
bool allSuggestedChosen(const QStringList &suggested, const ReviewChoice &choice);
// "Select none" when everything suggested is chosen; otherwise "Select suggested" for
// the grouped categories and "Select all" for the others.
QString selectLabel(DeclutterCategory category, bool allChosen);

// The sum of the sizes of the chosen items; a missing size counts as 0.
std::int64_t chosenBytes(const QList<LibraryItem> &items, const ReviewChoice &choice);
// The bottom bar's label: "Tap to choose" when nothing is chosen.
QString selectionText(qsizetype count, std::int64_t bytes);
// "Delete", "Delete 2", "Delete 2 · 5.0 MB".
QString deleteLabel(qsizetype count, std::int64_t bytes);

// A tile's caption.
QString caption(DeclutterCategory category, const LibraryItem &item);
// A group header's count: "3 copies", "2 clips" (a similar group led by a video),
// "2 shots".
QString groupHeading(DeclutterCategory category, const DeclutterGroup &group);
// A creation time (seconds since the epoch) in local time, "5 Jun 2024, 14:03".
QString groupDate(std::int64_t takenAt);

// What a deletion of `ids` takes away.
struct DeletePlan {
    QStringList ids;
    std::int64_t bytes = 0;
    int rawJpegPairs = 0;
    int wholeGroups = 0; // groups all of whose items are chosen
};
DeletePlan planDelete(DeclutterCategory category, const DeclutterResult &result, const ReviewChoice &choice);
// "Delete 1 item?", "Delete 3 items?".
QString deleteTitle(const DeletePlan &plan);
// The confirmation's paragraphs, blank-line separated.
QString deleteBody(const DeletePlan &plan);
// After the library answered with the ids that went: "Nothing was deleted." or
// "Deleted 2 · 5.0 MB freed", the bytes taken from the result before the deletion.
QString deletedMessage(const QStringList &went, const DeclutterResult &before);
QString deleteFailedMessage(const QString &error);
QString notClutterMessage(qsizetype count);
QString notClutterFailedMessage(const QString &error);
// The body of a category with nothing left: "Every screenshots suggestion has been handled."
QString doneBody(DeclutterCategory category);

} // namespace review

// The clean-up page's texts.
namespace cleanup {

using declutter::DeclutterCategory;
using declutter::DeclutterResult;

// The missing access's text and the promise that nothing leaves the device.
QString permissionBody(const QString &errorText);
// The first-scan intro, with the failure of the last scan when there is one.
QString introBody(const QString &errorText);
// "Starting…" until the first report.
QString progressStep(const std::optional<declutter::DeclutterProgress> &progress);
// "1,234 of 5,000"; empty without a report or a total.
QString progressCount(const std::optional<declutter::DeclutterProgress> &progress);
// The bar's fill, 0..1; none while it runs without a value.
std::optional<double> progressValue(const std::optional<declutter::DeclutterProgress> &progress);
QString scannedText(int scanned);
// "3 photos could not be looked at …"; empty for none.
QString unlookedText(int unlooked);
// "Looking tidy" or "1.5 MB to free".
QString headline(std::int64_t reclaimableBytes);
QString headlineNote(std::int64_t reclaimableBytes);
QString rescanFailed(const QString &errorText);
// A category row's value, or none when the category holds nothing ("Nothing found").
std::optional<QString> categoryValue(DeclutterCategory category, const DeclutterResult &result);

} // namespace cleanup

} // namespace mv
