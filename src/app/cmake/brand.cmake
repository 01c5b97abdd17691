# The launch photograph behind the intro (assets/brand/README.md says how it is made).
set(mv_brand_qrc "${CMAKE_CURRENT_BINARY_DIR}/mv_brand.qrc")
file(CONFIGURE OUTPUT "${mv_brand_qrc}" CONTENT
     "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/mv/brand\">\n    <file alias=\"launch.jpg\">${CMAKE_SOURCE_DIR}/assets/brand/launch.jpg</file>\n  </qresource>\n</RCC>\n")
target_sources(mv_app_ui PRIVATE "${mv_brand_qrc}")
