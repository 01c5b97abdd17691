# Fonts embedded in App: Inter and JetBrains Mono (static files) and the icon font
# from Debian's packages, Space Grotesk from assets/fonts. A missing file stops the
# configure step with the package to install, so no build silently falls back to
# another family.
set(MV_FONT_FILES
    "fonts-inter|/usr/share/fonts/opentype/inter/Inter-Regular.otf"
    "fonts-inter|/usr/share/fonts/opentype/inter/Inter-Medium.otf"
    "fonts-inter|/usr/share/fonts/opentype/inter/Inter-SemiBold.otf"
    "fonts-inter|/usr/share/fonts/opentype/inter/Inter-Bold.otf"
    "fonts-jetbrains-mono|/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf"
    "fonts-jetbrains-mono|/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf"
    "fonts-jetbrains-mono|/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-SemiBold.ttf"
    "fonts-jetbrains-mono|/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf"
    "fonts-material-design-icons-iconfont|/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
    "assets/fonts/space-grotesk|${CMAKE_SOURCE_DIR}/assets/fonts/space-grotesk/SpaceGrotesk_400Regular.ttf"
    "assets/fonts/space-grotesk|${CMAKE_SOURCE_DIR}/assets/fonts/space-grotesk/SpaceGrotesk_500Medium.ttf"
    "assets/fonts/space-grotesk|${CMAKE_SOURCE_DIR}/assets/fonts/space-grotesk/SpaceGrotesk_600SemiBold.ttf"
    "assets/fonts/space-grotesk|${CMAKE_SOURCE_DIR}/assets/fonts/space-grotesk/SpaceGrotesk_700Bold.ttf")

set(mv_font_qrc_body "")
foreach(entry ${MV_FONT_FILES})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 origin)
    list(GET parts 1 path)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "App font missing: ${path}\n"
                            "Install it with scripts/install-deps.sh (from ${origin}).")
    endif()
    get_filename_component(name "${path}" NAME)
    string(APPEND mv_font_qrc_body "    <file alias=\"${name}\">${path}</file>\n")
endforeach()

set(mv_font_qrc "${CMAKE_CURRENT_BINARY_DIR}/mv_fonts.qrc")
file(CONFIGURE OUTPUT "${mv_font_qrc}" CONTENT
     "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/mv/fonts\">\n${mv_font_qrc_body}  </qresource>\n</RCC>\n")
target_sources(mv_app_ui PRIVATE "${mv_font_qrc}")
