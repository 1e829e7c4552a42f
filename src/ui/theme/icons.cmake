# Icons of the symbol table (Symbols.cpp): sidebar, devices, sign-in, banner and tray.
list(APPEND BRIVEL_ICONS monitor tablet-smartphone circle-user-round settings laptop tablet smartphone rotate-cw x copy)
