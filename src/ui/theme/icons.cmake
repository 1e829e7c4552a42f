list(APPEND BRIVEL_ICONS copy)  # the tray: both symbols draw its two rectangles
