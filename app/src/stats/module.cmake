# The history is parsed whole every time the statistics window gains focus: simdjson keeps that
# well inside one frame for tens of thousands of records.
find_package(simdjson REQUIRED)
target_link_libraries(dictova_app PUBLIC simdjson::simdjson)
