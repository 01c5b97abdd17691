#pragma once

#include <QString>

namespace mv::sql {
class Connection;
}

namespace mv::schema {

// The schema version this build writes.
constexpr int kVersion = 9;

// Table names, shared with the ingest store.
inline constexpr char kTransferred[] = "transferred";
inline constexpr char kHistory[] = "history";
inline constexpr char kAssetAnalysis[] = "asset_analysis";
inline constexpr char kDeclutterKept[] = "declutter_kept";
inline constexpr char kIngestJobs[] = "ingest_jobs";
inline constexpr char kIngestFiles[] = "ingest_files";
inline constexpr char kIngestItems[] = "ingest_items";

// Brings the database at `storedVersion` to kVersion: the creation steps for a new
// file (0), the upgrade steps for 1..8, nothing above 9. The caller runs it in a
// transaction together with reading and writing the version.
void migrate(sql::Connection &c, int storedVersion);

} // namespace mv::schema
