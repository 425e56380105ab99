// The options window of a conversion run: the output folder and what to do when an output
// file already exists. Its two choices are kept in the settings file.
#pragma once
#include <QDialog>
#include <memory>

#include "app/core/settings.h"

class QAction;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TfrmOption : public QDialog {
  Q_OBJECT
 public:
  // messageParent: the window whose message box refuses a folder that does not exist.
  TfrmOption(const QString& iniPath, QWidget* parent, QWidget* messageParent = nullptr);
  ~TfrmOption() override;

  // The output folder as typed or chosen, without surrounding blanks.
  QString SavePath() const;
  // 0 ask, 1 rename, 2 overwrite; -1 when no item is selected.
  int SaveType() const;
  void SetSaveType(int index);

  QLineEdit* DirectoryEdit_SavePath = nullptr;
  QGroupBox* RadioGroup_SaveType = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;

 public slots:
  void btnOkClick();
  void BrowseClick();
  void done(int r) override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void SaveSettings(bool visible);
  QWidget* messageParent_;
  QButtonGroup* saveTypeGroup_ = nullptr;
  std::unique_ptr<TPvFormStorage> storage_;
  bool saved_ = false;
};
