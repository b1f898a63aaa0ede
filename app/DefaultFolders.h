// Where the programs keep what the operator makes: the run records, and the folder the script
// dialogs open in when no script has been chosen yet. "records folder" and "scripts folder" in
// the settings change them; without them, Windows keeps both in the user's Documents
// (Documents\Morrel-Dosix\Records and ...\Scripts), as Windows programs do, and Linux keeps the
// records in the data folder ($XDG_DATA_HOME/Vantisk/Morrel-Dosix/runs) and has no scripts
// folder (the dialogs open in the current folder).
#pragma once

#include <QString>

QString recordsFolder();
// Empty when there is none; made when it is missing.
QString scriptsFolder();
