# The app database: the system SQLite (Debian libsqlite3-dev).
find_package(SQLite3 REQUIRED)
target_link_libraries(mv_app_logic PUBLIC SQLite::SQLite3)
