// Modal windows of the program: the message box, the folder chooser, the file-open dialog
// and the options dialog all run through PvExecDialog, so the tests can answer them in
// place of a person without racing a modal loop.
#pragma once
#include <QString>
#include <functional>

class QDialog;
class QWidget;

// The application title: the main window's caption, its left status panel, the caption of
// the error report.
inline constexpr const char* PvAppTitle = "Pictavert 2.12";

// Runs a dialog modally and returns its result. The default runs QDialog::exec(); tests
// install a handler that plays the user's part and returns the dialog's result.
using TPvDialogRunner = std::function<int(QDialog&)>;
void PvSetDialogRunner(TPvDialogRunner runner);
int PvExecDialog(QDialog& dialog);

// Modal results, as the run compares them.
enum : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrNo = 7 };

// The warning box: caption "Warning", exclamation icon, the single button "OK".
void PvWarning(QWidget* parent, const QString& text);
// The overwrite question: warning kind, buttons "OK" and "&No"; "OK" is the default
// button and "&No" answers Escape. Returns mrOk, mrNo, or mrCancel when closed otherwise.
int PvAskOkNo(QWidget* parent, const QString& text);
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
