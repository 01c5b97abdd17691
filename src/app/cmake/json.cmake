# Stored and wire JSON: nlohmann's ordered_json (header-only, Debian nlohmann-json3-dev).
find_package(nlohmann_json 3.10 REQUIRED)
target_link_libraries(mv_app_logic PUBLIC nlohmann_json::nlohmann_json)
