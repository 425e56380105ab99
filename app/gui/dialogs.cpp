/*
 * Wraps Qt's message boxes, file dialogs and URL opening for the window. Every modal dialog runs
 * through PvExecDialog, which hands it to the runner set by PvSetDialogRunner when there is one
 * and calls exec otherwise. PvOpenUrl does the same with the opener set by PvSetUrlOpener. Both
 * hooks are function-local statics. PvMessage maps a TMessageBox's buttons onto Qt roles and turns
 * the clicked button back into its ModalResult.
 */
#include "dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QDesktopServices>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <vector>

#include "translation.h"

namespace {
// Function-local statics are built on first use, so a hook can be installed before any dialog runs
// without depending on the order of static initialisation.
TPvDialogRunner& Runner() {
  static TPvDialogRunner runner;
  return runner;
}
TPvUrlOpener& UrlOpener() {
  static TPvUrlOpener opener;
  return opener;
}
}  // namespace

void PvSetDialogRunner(TPvDialogRunner runner) { Runner() = std::move(runner); }

int PvExecDialog(QDialog& dialog) {
  // An installed runner replaces the modal loop entirely and returns whatever result it chooses;
  // an empty function falls back to exec.
  if (Runner()) return Runner()(dialog);
  return dialog.exec();
}

int PvMessage(QWidget* parent, const TMessageBox& msg) {
  QMessageBox box(parent);
  box.setObjectName("Message1");
  box.setWindowTitle(PvTr(msg.Caption.c_str()));
  switch (msg.Kind) {
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
  }
  box.setText(PvTr(msg.Text.c_str()));
  // The file the question is about, under its text.
  if (!msg.Subject.empty()) box.setInformativeText(QString::fromStdString(msg.Subject));
  std::vector<QPushButton*> buttons;
  for (size_t i = 0; i < msg.Buttons.size(); ++i) {
    const TMessageButton& b = msg.Buttons[i];
    const bool escape = static_cast<int>(i) == msg.EscapeButton;
    // The escape button and any No, No to all or Cancel answer get RejectRole; every other button
    // gets AcceptRole.
    buttons.push_back(box.addButton(PvTr(b.Caption.c_str()),
                                    escape || b.ModalResult == mrNo || b.ModalResult == mrNoToAll || b.ModalResult == mrCancel
                                        ? QMessageBox::RejectRole
                                        : QMessageBox::AcceptRole));
  }
  // A negative or out-of-range index, such as -1, leaves Qt's default choice in place.
  if (msg.DefaultButton >= 0 && msg.DefaultButton < static_cast<int>(buttons.size()))
    box.setDefaultButton(buttons[static_cast<size_t>(msg.DefaultButton)]);
  if (msg.EscapeButton >= 0 && msg.EscapeButton < static_cast<int>(buttons.size()))
    box.setEscapeButton(buttons[static_cast<size_t>(msg.EscapeButton)]);
  else if (buttons.size() == 1)
    box.setEscapeButton(buttons.front());  // a lone "OK" also closes with Escape
  PvExecDialog(box);
  // When no button was clicked (the box was closed from its title bar, or a runner returned
  // without clicking), the escape button's result is used, else mrCancel. For example, with Yes
  // and No and EscapeButton 1, closing the box gives No's result.
  for (size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return msg.Buttons[i].ModalResult;
  if (msg.EscapeButton >= 0 && msg.EscapeButton < static_cast<int>(buttons.size()))
    return msg.Buttons[static_cast<size_t>(msg.EscapeButton)].ModalResult;
  return mrCancel;
}

void PvWarning(QWidget* parent, const QString& text) {
  PvMessage(parent, WarningBox(text.toStdString()));
}

void PvShowError(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  box.setObjectName("ErrorReport");
  box.setWindowTitle(PvText::AppTitle);
  box.setIcon(QMessageBox::Critical);
  // Unlike PvMessage, the text is shown as given and is not passed through PvTr.
  box.setText(text);
  box.addButton(PvTr(PvText::OkButton), QMessageBox::AcceptRole);
  PvExecDialog(box);
}

QString PvChooseFolder(QWidget* parent, const QString& title, const QString& start) {
  QFileDialog dlg(parent, title, start);
  dlg.setObjectName("selFolderDlg");
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly);
  // Cancelling returns an empty string.
  if (PvExecDialog(dlg) != QDialog::Accepted) return {};
  QStringList files = dlg.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

QStringList PvNameFilters(const QString& filter) {
  // For "所有文件|*.*|GIF(*.gif)|*.gif|", the pieces are read in pairs and the trailing empty piece
  // has no partner, so it is dropped. The result is "所有文件 (*)" and "GIF(*.gif) (*.gif *.GIF)". A
  // pattern listed twice is added only once.
  QStringList parts = filter.split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      // "*.*" means every file; names on Linux need no dot.
      if (p == "*.*") {
        patterns << "*";
        continue;
      }
      // File systems here tell case apart: accept "PHOTO.JPG" as well as "photo.jpg".
      if (!patterns.contains(p.toLower())) patterns << p.toLower();
      if (!patterns.contains(p.toUpper())) patterns << p.toUpper();
    }
    // A pair with an empty description and no patterns yields no filter.
    if (!parts[i].isEmpty() || !patterns.isEmpty())
      out << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return out;
}

QString PvOpenFile(QWidget* parent, const QString& title, const QString& folder,
                   const QString& filter) {
  QFileDialog dlg(parent, title, folder);
  dlg.setObjectName("OpenDialog1");
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  // The descriptions already name their patterns.
  dlg.setOption(QFileDialog::HideNameFilterDetails);
  QStringList filters = PvNameFilters(filter);
  dlg.setNameFilters(filters);
  if (!filters.isEmpty()) dlg.selectNameFilter(filters.first());
  if (PvExecDialog(dlg) != QDialog::Accepted) return {};
  QStringList files = dlg.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

void PvSetUrlOpener(TPvUrlOpener opener) { UrlOpener() = std::move(opener); }

void PvOpenUrl(const QUrl& url, std::function<void()> failed) {
  if (UrlOpener()) return UrlOpener()(url, std::move(failed));
  // xdg-open is preferred when it is on the PATH; otherwise QDesktopServices is used, and its
  // false result calls failed.
  const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdgOpen.isEmpty()) {
    if (!QDesktopServices::openUrl(url)) failed();
    return;
  }
  // Not a child of any window: closing the window must not end the browser it started.
  auto* p = new QProcess;
  p->setProgram(xdgOpen);
  p->setArguments({url.toString()});
  // The opener's output is discarded so it does not mix into this program's own output.
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(p, &QProcess::finished, p, [p, failed](int code, QProcess::ExitStatus status) {
    if (code != 0 || status != QProcess::NormalExit) failed();
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::errorOccurred, p, [p, failed](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    failed();
    p->deleteLater();
  });
  p->start();
}
