// What the user interface lends the layers below it: the real message boxes and input
// query behind MsgBox, and the wait cursor behind TBusyCursor. The entry installs both at
// start-up, before anything can ask; tests that want real boxes install them too.
#pragma once

void InstallMessageBoxes();
void InstallBusyCursor();
// Both of the above.
void InstallWidgetHooks();
