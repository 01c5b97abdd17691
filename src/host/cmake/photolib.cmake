# The photo library, for the analysis channel: the host makes its own look-up-only
# instance over the index App keeps.
target_link_libraries(mv_host PUBLIC mv_photolib mv_mediakit)
