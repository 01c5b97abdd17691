/*
 * Converts destination plans and folder identities to and from JSON, and holds the small rules
 * that other ingest code decides by. A plan is built by forTarget or forFolder, may gain a folder
 * through withFolder, and is written by toJson; fromJson rebuilds it through the same two
 * factories, matching a stored target id against the targets it is given. The typed readers at the
 * top turn a missing or mistyped value into nullopt, so each fromJson decides which values it can
 * do without.
 */
#include "app/services/ingest/ingest_models.h"

#include <limits>

namespace mv::ingest {
namespace {

constexpr std::int64_t kDayUs = 86'400'000'000;

// A stored plan value of another type than expected reads as missing.
std::optional<QString> textAt(const Json &map, const char *key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string &>());
}

// A number outside the range of int reads as missing instead of being cut down: 3000000000 gives
// nullopt.
std::optional<int> intAt(const Json &map, const char *key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_number_integer())
        return std::nullopt;
    const auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(value);
}

std::optional<qint64> int64At(const Json &map, const char *key) {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_number_integer())
        return std::nullopt;
    return qint64(it->get<std::int64_t>());
}

} // namespace

bool FolderIdentity::sameAs(const FolderIdentity &now) const {
    if (fsType != now.fsType)
        return false;
    // An empty UUID means unknown and cannot prove a difference; only two known, unequal UUIDs do.
    if (!fsUuid.isEmpty() && !now.fsUuid.isEmpty() && fsUuid != now.fsUuid)
        return false;
    // MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, FUSE_SUPER_MAGIC.
    static const QStringList madeUpInodes{QStringLiteral("4d44"), QStringLiteral("2011bab0"),
                                          QStringLiteral("65735546")};
    // Returns before inode and handle are compared, so the UUID check has to stay above it.
    if (madeUpInodes.contains(fsType))
        return true;
    if (inode != now.inode)
        return false;
    return handle.isEmpty() || now.handle.isEmpty() || handle == now.handle;
}

Json FolderIdentity::toJson() const {
    Json map = Json::object();
    map["uuid"] = fsUuid.toStdString();
    map["type"] = fsType.toStdString();
    map["inode"] = std::int64_t(inode);
    map["handle"] = handle.toStdString();
    return map;
}

std::optional<FolderIdentity> FolderIdentity::fromJson(const Json &json) {
    if (!json.is_object())
        return std::nullopt;
    const std::optional<qint64> inode = int64At(json, "inode");
    const std::optional<QString> type = textAt(json, "type");
    // Inode and type are required. A missing uuid or handle becomes an empty string, which sameAs
    // takes as unknown.
    if (!inode || !type)
        return std::nullopt;
    FolderIdentity id;
    id.fsUuid = textAt(json, "uuid").value_or(QString());
    id.fsType = *type;
    id.inode = *inode;
    id.handle = textAt(json, "handle").value_or(QString());
    return id;
}

QString label(ConflictRule rule) {
    switch (rule) {
    case ConflictRule::skip:
        return QStringLiteral("Skip it");
    case ConflictRule::skipIfSame:
        return QStringLiteral("Skip if identical");
    case ConflictRule::rename:
        return QStringLiteral("Keep both");
    case ConflictRule::overwrite:
        return QStringLiteral("Replace it");
    }
    return {};
}

// unfinishedPartials relies on this to leave out items whose copy has ended, so a new state that
// ends a copy has to be added here.
bool isFinal(ItemState state) {
    return state == ItemState::done || state == ItemState::skipped || state == ItemState::failed;
}

DestinationPlan DestinationPlan::forTarget(TransferTarget target, QString root, bool sizeOnly,
                                           std::optional<int> priority) {
    DestinationPlan plan;
    // The id and the default priority are read from `target` before it is moved into the plan;
    // moving it first would leave them reading a moved-from object.
    plan.m_id = target.id();
    plan.m_priority = priority.value_or(defaultPriority(target.kind()));
    plan.m_target = std::move(target);
    plan.m_root = std::move(root);
    plan.m_sizeOnly = sizeOnly;
    return plan;
}

DestinationPlan DestinationPlan::forFolder(QString folder, QString root, std::optional<int> priority) {
    DestinationPlan plan;
    plan.m_id = QStringLiteral("dir:") + folder;
    plan.m_folder = std::move(folder);
    plan.m_root = std::move(root);
    plan.m_priority = priority.value_or(0);
    return plan;
}

// The result has both a target and a folder. Its id stays the target's, so items stored under that
// id are still found, while code that tests folder() treats it as a local folder.
DestinationPlan DestinationPlan::withFolder(QString folder) const {
    DestinationPlan plan = *this;
    plan.m_folder = std::move(folder);
    return plan;
}

// Lower numbers sort first, so a plain folder, with 0 from forFolder, comes ahead of every kind
// listed here.
int DestinationPlan::defaultPriority(TargetKind kind) {
    switch (kind) {
    case TargetKind::localFolder:
        return 2;
    case TargetKind::peer:
    case TargetKind::computer:
        return 4;
    case TargetKind::sftp:
    case TargetKind::ftp:
    case TargetKind::webdav:
        return 6;
    case TargetKind::s3:
    case TargetKind::dropbox:
    case TargetKind::drive:
        return 8;
    }
    return 8;
}

Json DestinationPlan::toJson() const {
    Json map = Json::object();
    map["id"] = json::text(m_id);
    map["targetId"] = m_target ? Json(json::text(m_target->id())) : Json(nullptr);
    // Null when there is a target: fromJson tries the folder first and would otherwise bring the
    // plan back as a plain "dir:" folder with another id.
    map["folder"] = m_folder && !m_target ? Json(json::text(*m_folder)) : Json(nullptr);
    map["root"] = json::text(m_root);
    map["priority"] = m_priority;
    map["sizeOnly"] = m_sizeOnly;
    return map;
}

std::optional<DestinationPlan> DestinationPlan::fromJson(const Json &map, const QList<TransferTarget> &targets) {
    if (!map.is_object())
        return std::nullopt;
    const std::optional<QString> folder = textAt(map, "folder");
    const QString root = textAt(map, "root").value_or(QString());
    // A missing priority becomes 0 and is passed on as a given value, so defaultPriority is not
    // consulted for stored plans.
    const int priority = intAt(map, "priority").value_or(0);
    if (folder)
        return forFolder(*folder, root, priority);
    const std::optional<QString> targetId = textAt(map, "targetId");
    if (!targetId)
        return std::nullopt;
    for (const TransferTarget &target : targets) {
        if (target.id() == *targetId) {
            const auto sizeOnly = map.find("sizeOnly");
            return forTarget(target, root, sizeOnly != map.end() && sizeOnly->is_boolean() && sizeOnly->get<bool>(),
                             priority);
        }
    }
    return std::nullopt;
}

QString IngestJobRecord::destinationsJson() const { return QString::fromStdString(destinations.dump()); }

bool IngestJobRecord::dueForRecheck(Timestamp now) const {
    if (!reverifyDays || status != QLatin1String("finished"))
        return false;
    const std::optional<Timestamp> base = reverifiedAt ? reverifiedAt : finishedAt;
    if (!base)
        return false;
    // The exact moment counts as due. With reverifyDays 30 the gap must reach 30 × 86,400,000,000
    // = 2,592,000,000,000 µs; a base later than `now` gives a negative gap and is not due for such
    // an interval.
    return now.us - base->us >= std::int64_t(*reverifyDays) * kDayUs;
}

} // namespace mv::ingest
