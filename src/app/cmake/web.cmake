# The inbox web page's template from assets/web, a resource of App's logic (the
# receive server fills it on its own threads, without widgets).
qt_add_resources(mv_app_logic "mv_web"
    PREFIX "/mv/web"
    BASE "${CMAKE_SOURCE_DIR}/assets/web"
    FILES "${CMAKE_SOURCE_DIR}/assets/web/inbox.html")
