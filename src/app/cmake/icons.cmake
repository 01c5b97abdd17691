# Icons embedded in App: a fixed list of SVGs from Debian's bootstrap-icons, each
# outlined form beside its solid ("-fill") twin. A missing file stops the configure
# step with the package to install, so no build ships blank icons.
set(MV_ICON_DIR "/usr/share/bootstrap-icons/svg")
set(MV_ICON_NAMES
    grid-1x2 grid-1x2-fill
    camera camera-fill
    hdd-stack hdd-stack-fill
    send send-fill
    inbox inbox-fill
    gear gear-fill
    play-fill pause-fill x-lg
    exclamation-triangle-fill
    sd-card device-hdd cloud phone arrow-left arrow-right
    laptop hdd-rack shield box-seam folder folder-fill folder-plus
    arrow-left-right arrow-up check-circle-fill exclamation-circle-fill clipboard plus-lg broadcast
    hdd-network pc-display wifi lock-fill eject arrow-repeat key wifi-off images eye-slash folder-x
    exclamation-circle chevron-left chevron-right sort-down download check-circle share
    files film droplet-half stars search arrow-clockwise check2-circle trash3 circle
    patch-check patch-check-fill rulers x-circle-fill clock card-checklist pause box-arrow-in-down)

set(mv_icon_qrc_body "")
foreach(name ${MV_ICON_NAMES})
    set(path "${MV_ICON_DIR}/${name}.svg")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "App icon missing: ${path}\n"
                            "Install it with scripts/install-deps.sh (from bootstrap-icons).")
    endif()
    string(APPEND mv_icon_qrc_body "    <file alias=\"${name}.svg\">${path}</file>\n")
endforeach()

set(mv_icon_qrc "${CMAKE_CURRENT_BINARY_DIR}/mv_icons.qrc")
file(CONFIGURE OUTPUT "${mv_icon_qrc}" CONTENT
     "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/mv/icons\">\n${mv_icon_qrc_body}  </qresource>\n</RCC>\n")
target_sources(mv_app_ui PRIVATE "${mv_icon_qrc}")
