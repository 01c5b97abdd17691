# The photo library and the image work of asset preparation.
target_link_libraries(mv_app_logic PUBLIC mv_photolib)
