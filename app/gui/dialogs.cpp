#include "dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {
TPvDialogRunner& Runner() {
  static TPvDialogRunner runner;
  return runner;
}
}  // namespace

void PvSetDialogRunner(TPvDialogRunner runner) { Runner() = std::move(runner); }

int PvExecDialog(QDialog& dialog) {
  if (Runner()) return Runner()(dialog);
  return dialog.exec();
}

void PvWarning(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  box.setObjectName("Message1");
  box.setWindowTitle("Warning");
  box.setIcon(QMessageBox::Warning);
  box.setText(text);
  QPushButton* ok = box.addButton("OK", QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  box.setEscapeButton(ok);
  PvExecDialog(box);
}

int PvAskOkNo(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  box.setObjectName("Message1");
  box.setWindowTitle("Warning");
  box.setIcon(QMessageBox::Warning);
  box.setText(text);
  QPushButton* ok = box.addButton("OK", QMessageBox::AcceptRole);
  QPushButton* no = box.addButton("&No", QMessageBox::RejectRole);
  box.setDefaultButton(ok);
  box.setEscapeButton(no);
  PvExecDialog(box);
  if (box.clickedButton() == ok) return mrOk;
  if (box.clickedButton() == no) return mrNo;
  return mrCancel;
}

void PvShowError(QWidget* parent, const QString& text) {
  QMessageBox box(parent);
  box.setObjectName("ErrorReport");
  box.setWindowTitle(PvAppTitle);
  box.setIcon(QMessageBox::Critical);
  box.setText(text);
  box.addButton("OK", QMessageBox::AcceptRole);
  PvExecDialog(box);
}

QString PvChooseFolder(QWidget* parent, const QString& title, const QString& start) {
  QFileDialog dlg(parent, title, start);
  dlg.setObjectName("selFolderDlg");
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly);
  if (PvExecDialog(dlg) != QDialog::Accepted) return {};
  QStringList files = dlg.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

QStringList PvNameFilters(const QString& filter) {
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
