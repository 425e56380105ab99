// The options window of a conversion run: the output folder, what to do when an output
// file already exists, the picture changes (size, resize filter, turn, flip) and the
// orientation rule. Its choices are kept in the settings file.
#pragma once
#include <QDialog>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/core/picturesteps.h"
#include "app/core/settings.h"

class QAction;
class TIOParams;
struct TFormatSetting;
class QComboBox;
class QButtonGroup;
class QCheckBox;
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
  // 0 ask, 1 rename, 2 overwrite, 3 skip; -1 when no item is selected.
  int SaveType() const;
  void SetSaveType(int index);
  // The picture changes as chosen (the size field without surrounding blanks).
  TPictureOptions PictureOptions() const;
  // The orientation rule as chosen.
  TOrientationRule OrientationRule() const;
  // Every image of a multi-image source into a file of its own (targets of one image).
  bool AllImages() const;
  // Shows the settings of the target's format (as its record declares them) under their
  // --set names, each kept in the settings file; call before the dialog is shown.
  void SetTarget(const std::string& ext);
  // The target format's settings changed from their defaults, applied to a parameter record
  // (each file's, as --set does).
  std::function<void(TIOParams&)> FormatSettings() const;


  QLineEdit* DirectoryEdit_SavePath = nullptr;
  QGroupBox* RadioGroup_SaveType = nullptr;
  QGroupBox* GroupBox_Picture = nullptr;
  // The target format's settings (hidden when it has none).
  QGroupBox* GroupBox_Format = nullptr;
  QLineEdit* Edit_Resize = nullptr;
  QComboBox* ComboBox_Filter = nullptr;
  QComboBox* ComboBox_Rotate = nullptr;
  QComboBox* ComboBox_Flip = nullptr;
  QComboBox* ComboBox_Orient = nullptr;
  QCheckBox* CheckBox_AllImages = nullptr;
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
  // The target format's settings and the widget of each.
  std::vector<std::pair<const TFormatSetting*, QWidget*>> formatSettings_;
  QButtonGroup* saveTypeGroup_ = nullptr;
  std::unique_ptr<TPvFormStorage> storage_;
  bool saved_ = false;
};
