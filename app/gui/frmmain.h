// The main window: the list of source files, the target format, the preview, and the
// commands that fill the list and start a conversion.
#pragma once
#include <QMainWindow>
#include <memory>
#include <vector>

#include "app/core/settings.h"

class QAction;
class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QSplitter;
class QToolButton;
class TImageView;
class TPvPreview;
class TfrmOption;

// The target extensions of ComboBox_FileExt, item 0 meaning "none chosen".
extern const char* const PvTargetItems[31];
// The file-open dialog's filter text.
extern const char* const PvOpenFilter;

// The help page that ships with the program, as a file URL; empty when it is not found.
QString PvHelpUrl();

class TfrmMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TfrmMain(const QString& iniPath, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // Adds files and folders (given on the command line or dropped on the window): a folder
  // is scanned as "add a folder" does, a file is added as one file.
  void AddPaths(const QStringList& paths);
  TImageView& ImageView();
  bool Running() const { return running_; }

  QListWidget* ListBox_ImgFileName = nullptr;
  QComboBox* ComboBox_FileExt = nullptr;
  TPvPreview* ImageView1 = nullptr;
  QLabel* StatusPanel1 = nullptr;
  QLabel* StatusPanel_Tips = nullptr;
  QProgressBar* Gauge1 = nullptr;
  QAction* ac_AddSingle = nullptr;
  QAction* ac_Add = nullptr;
  QAction* ac_Del = nullptr;
  QAction* ac_Start = nullptr;
  QAction* ac_Help = nullptr;

 public slots:
  void ac_AddSingleExecute();
  void ac_AddExecute();
  void ac_DelExecute();
  void ac_StartExecute();
  void ac_HelpExecute();
  void ListBox_ImgFileNameListBoxClick();
  void ApplicationHint(const QString& hint);

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void FormCreate();
  void BuildControls();
  // Loads a file into the preview; an error opening it goes to the error report.
  void Preview(const QString& fileName);
  QStringList ScanFolder(const QString& folder);
  void AddFolder(const QString& folder);
  void SaveSettings(bool visible);
  void SetWaitCursor(bool on);
  void SetRunning(bool on);

  QString iniPath_;
  QString openFilter_;
  std::unique_ptr<TPvFormStorage> storage_;
  std::vector<std::unique_ptr<TfrmOption>> optionDialogs_;  // kept until the program ends
  bool restored_ = false;
  bool saved_ = false;
  bool running_ = false;
  bool stopRequested_ = false;  // the window was closed during a run
  bool waitCursor_ = false;
};
