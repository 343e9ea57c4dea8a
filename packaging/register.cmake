# Tells the installing user's desktop that the installed entry opens
# "vantorine" links. Each tool is optional: without it the desktop finds the
# entry later, or the user registers it, so a missing tool is a warning.
set(applications "${VANTORINE_PREFIX}/share/applications")

find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
if(UPDATE_DESKTOP_DATABASE)
  execute_process(COMMAND "${UPDATE_DESKTOP_DATABASE}" "${applications}"
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(WARNING "update-desktop-database ${applications} failed: ${error}")
  endif()
else()
  message(WARNING "update-desktop-database not found: the desktop's cache of "
                  "${applications} is not updated")
endif()

find_program(XDG_MIME xdg-mime)
if(XDG_MIME)
  execute_process(COMMAND "${XDG_MIME}" default "${VANTORINE_DESKTOP_ENTRY}"
                          x-scheme-handler/vantorine
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(WARNING "xdg-mime couldn't make ${VANTORINE_DESKTOP_ENTRY} the handler of "
                    "vantorine links: ${error}")
  endif()
else()
  message(WARNING "xdg-mime not found: vantorine links are not registered; run "
                  "`xdg-mime default ${VANTORINE_DESKTOP_ENTRY} x-scheme-handler/vantorine`")
endif()

find_program(GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
if(GTK_UPDATE_ICON_CACHE AND EXISTS "${VANTORINE_PREFIX}/share/icons/hicolor/index.theme")
  execute_process(COMMAND "${GTK_UPDATE_ICON_CACHE}" -q -t "${VANTORINE_PREFIX}/share/icons/hicolor"
                  RESULT_VARIABLE status)
endif()
