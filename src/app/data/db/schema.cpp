/*
 * Creates the tables of a new database or upgrades those of an older one, by the version number
 * the caller passes in. A new file gets the creation functions alone, which hold the final shape
 * of each table; an older file gets tables it lacks from the same functions and missing columns by
 * ALTER TABLE. The two must stay in step: a column added to a creation function also needs an
 * ALTER for the versions that already have the table, and only for those, because adding an
 * existing column fails.
 */
#include "app/data/db/schema.h"

#include "app/data/db/sql.h"

namespace mv::schema {

namespace {

void run(sql::Connection &c, const char *statement) { c.execute(QString::fromLatin1(statement)); }

// Creation step 1: the declutter tables.
void createDeclutterTables(sql::Connection &c) {
    // A table that exists is left as it is, with whatever columns it has, so this cannot stand in
    // for an ALTER.
    run(c, "CREATE TABLE IF NOT EXISTS asset_analysis ("
           "asset_id TEXT PRIMARY KEY, modified INTEGER NOT NULL, hash INTEGER, sharpness REAL, "
           "frames TEXT, face REAL, blake3 BLOB, detail BLOB)");
    run(c, "CREATE TABLE IF NOT EXISTS declutter_kept (asset_id TEXT PRIMARY KEY, kept_at INTEGER NOT NULL)");
}

// Creation step 2: the ingest tables with every column.
void createIngestTables(sql::Connection &c) {
    run(c, "CREATE TABLE IF NOT EXISTS ingest_jobs ("
           "id TEXT PRIMARY KEY, source_key TEXT NOT NULL, source_name TEXT NOT NULL, "
           "created_at INTEGER NOT NULL, conflict TEXT NOT NULL, keep_structure INTEGER NOT NULL, "
           "verify INTEGER NOT NULL DEFAULT 1, finished_at INTEGER, layout TEXT, source_info TEXT, "
           "reverify_days INTEGER, reverified_at INTEGER, destinations TEXT NOT NULL, status TEXT NOT NULL, "
           "folders TEXT)");
    run(c, "CREATE TABLE IF NOT EXISTS ingest_files ("
           "job_id TEXT NOT NULL, idx INTEGER NOT NULL, source_path TEXT NOT NULL, rel_dir TEXT NOT NULL, "
           "name TEXT NOT NULL, size INTEGER, modified INTEGER, landed_path TEXT, "
           "spooled INTEGER NOT NULL DEFAULT 0, blake3 TEXT, hash_from_source INTEGER NOT NULL DEFAULT 0, "
           "PRIMARY KEY (job_id, idx))");
    // One row per file and destination: the key is that of ingest_files plus dest_id.
    run(c, "CREATE TABLE IF NOT EXISTS ingest_items ("
           "job_id TEXT NOT NULL, idx INTEGER NOT NULL, dest_id TEXT NOT NULL, state TEXT NOT NULL, "
           "written_path TEXT, error TEXT, attempts INTEGER NOT NULL DEFAULT 0, verification TEXT, found TEXT, "
           "verified_at INTEGER, resume TEXT, remote TEXT, found_size INTEGER, found_inode INTEGER, "
           "PRIMARY KEY (job_id, idx, dest_id))");
}

// Runs only for version 0. Without IF NOT EXISTS, a table that is already there makes the
// statement fail rather than pass unnoticed.
void createTransferTables(sql::Connection &c) {
    run(c, "CREATE TABLE transferred ("
           "target_id TEXT NOT NULL, asset_id TEXT NOT NULL, remote_path TEXT, size INTEGER, "
           "transferred_at INTEGER NOT NULL, PRIMARY KEY (target_id, asset_id))");
    run(c, "CREATE TABLE history ("
           "id TEXT PRIMARY KEY, target_id TEXT NOT NULL, target_name TEXT NOT NULL, started_at INTEGER NOT NULL, "
           "finished_at INTEGER, total INTEGER NOT NULL, succeeded INTEGER NOT NULL, failed INTEGER NOT NULL, "
           "skipped INTEGER NOT NULL, bytes INTEGER NOT NULL, automatic INTEGER NOT NULL DEFAULT 0, error TEXT)");
    run(c, "CREATE INDEX idx_transferred_target ON transferred(target_id)");
}

} // namespace

// The steps are picked by the starting version alone; nothing is replayed version by version.
// Version 5, for example, gets blake3 and detail, the six columns from resume to reverified_at,
// then found_size, found_inode and folders. Version 9 meets none of the conditions and runs
// nothing.
void migrate(sql::Connection &c, int v) {
    if (v == 0) {
        createDeclutterTables(c);
        createIngestTables(c);
        createTransferTables(c);
        return;
    }
    if (v > kVersion)
        return; // a newer build's file: its tables are a superset of ours
    if (v < 2)
        createDeclutterTables(c);
    // Not for version 1, which gets its table from the step above with these columns in it.
    if (v == 2) {
        run(c, "ALTER TABLE asset_analysis ADD COLUMN frames TEXT");
        run(c, "ALTER TABLE asset_analysis ADD COLUMN face REAL");
    }
    if (v >= 2 && v <= 6) {
        run(c, "ALTER TABLE asset_analysis ADD COLUMN blake3 BLOB");
        run(c, "ALTER TABLE asset_analysis ADD COLUMN detail BLOB");
    }
    // Versions 1 to 3 get the ingest tables complete, so the ingest ALTERs below start at version
    // 4.
    if (v < 4)
        createIngestTables(c);
    if (v == 4) {
        // SQLite adds a NOT NULL column only with a default that is not null; rows already stored
        // read as 1.
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN verify INTEGER NOT NULL DEFAULT 1");
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN finished_at INTEGER");
        run(c, "ALTER TABLE ingest_files ADD COLUMN blake3 TEXT");
        run(c, "ALTER TABLE ingest_files ADD COLUMN hash_from_source INTEGER NOT NULL DEFAULT 0");
        run(c, "ALTER TABLE ingest_items ADD COLUMN verification TEXT");
        run(c, "ALTER TABLE ingest_items ADD COLUMN found TEXT");
        run(c, "ALTER TABLE ingest_items ADD COLUMN verified_at INTEGER");
    }
    if (v == 4 || v == 5) {
        run(c, "ALTER TABLE ingest_items ADD COLUMN resume TEXT");
        run(c, "ALTER TABLE ingest_items ADD COLUMN remote TEXT");
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN layout TEXT");
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN source_info TEXT");
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN reverify_days INTEGER");
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN reverified_at INTEGER");
    }
    if (v >= 4 && v <= 7) {
        run(c, "ALTER TABLE ingest_items ADD COLUMN found_size INTEGER");
        run(c, "ALTER TABLE ingest_items ADD COLUMN found_inode INTEGER");
    }
    if (v >= 4 && v <= 8)
        run(c, "ALTER TABLE ingest_jobs ADD COLUMN folders TEXT");
}

} // namespace mv::schema
