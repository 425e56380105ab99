// Modal windows of the program: the message box, the folder chooser, the file-open dialog
// and the options dialog all run through PvExecDialog, so the tests can answer them in
// place of a person without racing a modal loop.
#pragma once
#include <QString>
#include <functional>

#include "app/core/batch.h"

class QDialog;
class QUrl;
class QWidget;

// Runs a dialog modally and returns its result. The default runs QDialog::exec(); tests
// install a handler that plays the user's part and returns the dialog's result.
using TPvDialogRunner = std::function<int(QDialog&)>;
void PvSetDialogRunner(TPvDialogRunner runner);
int PvExecDialog(QDialog& dialog);

// A message box: its caption, the icon of its kind, its buttons, the button Enter presses
// and the one Escape presses. Returns the pressed button's modal result; closed any other
// way, the Escape button's result, or mrCancel when it has none.
int PvMessage(QWidget* parent, const TMessageBox& box);
// The warning box: caption "Warning", exclamation icon, the single button "OK".
void PvWarning(QWidget* parent, const QString& text);
// The default error report: the application title as caption, an error icon, "OK".
void PvShowError(QWidget* parent, const QString& text);

// The folder chooser; an empty text when cancelled.
QString PvChooseFolder(QWidget* parent, const QString& title, const QString& start);
// The file-open dialog with a filter text of "description|pattern|..." pairs; the first
// filter is selected. An empty text when cancelled.
QString PvOpenFile(QWidget* parent, const QString& title, const QString& folder,
                   const QString& filter);
// Turns "description|pattern|description|pattern|" into Qt name filters.
QStringList PvNameFilters(const QString& filter);

// Opens a URL with the desktop's launcher (xdg-open, or Qt's own choice where there is
// none). failed runs when nothing opened it: at once when there is no launcher, later (from
// the event loop) when the launcher ends with an error, as xdg-open does when it finds no
// browser. Tests install an opener of their own.
using TPvUrlOpener = std::function<void(const QUrl& url, std::function<void()> failed)>;
void PvSetUrlOpener(TPvUrlOpener opener);
void PvOpenUrl(const QUrl& url, std::function<void()> failed);
