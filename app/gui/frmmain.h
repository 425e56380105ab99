// The main window: the list of source files, the target format, the preview, and the
// commands that fill the list and start a conversion.
#pragma once
#include <QHash>
#include <QMainWindow>
#include <QSize>
#include <memory>

#include "app/core/batch.h"
#include "app/core/settings.h"

class QAction;
class QCheckBox;
class QDialog;
class QListWidgetItem;
class QTextBrowser;
class QUrl;
class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QSplitter;
class QToolButton;
class TImageView;
class TPvPreview;
class TfrmOption;

// The help page that ships with the program, in the window's language, as a file URL;
// empty when it is not found.
QString PvHelpUrl();

// A file's outcome line in the window's language: its status, the reason and the note, each
// translated where the translation knows it.
QString PvOutcomeText(const TBatchFileResult& r);
// One reason or note in the window's language: its own translation, or the first matching
// pattern's (PvText::OutcomePatterns) with its parts put back, each part translated the same
// way unless it is a path; the text itself when neither exists.
QString PvTrOutcome(const std::string& text);
// A duration as "0:42", "12:05" or "1:02:03".
QString PvDurationText(qint64 ms);

// The list entries' data role holding what is known of the file: its size and, once the
// picture has been read, its dimensions ("21 bytes  30 × 20").
inline constexpr int PvEntryInfoRole = Qt::UserRole + 1;
// The role holding the output a run wrote for the entry (empty when it wrote none); the
// outcome line itself is in Qt::UserRole.
inline constexpr int PvEntryOutputRole = Qt::UserRole + 2;

// The window is the batch converter's window: the converter holds the file list and runs
// the conversion; the window shows the list and answers the converter's questions.
class TfrmMain : public QMainWindow, public IBatchWindow {
  Q_OBJECT
 public:
  explicit TfrmMain(const QString& iniPath, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // Adds files and folders (given on the command line or dropped on the window): a folder
  // is scanned as "add a folder" does, a file is added as one file.
  void AddPaths(const QStringList& paths);
  TImageView& ImageView();
  TBatchConverter& Converter() { return *converter_; }
  // The session ends (SIGTERM, SIGINT, logout): a run stops without writing the file in
  // progress (its work files are removed), an open question is closed unanswered, no
  // further box is shown, and the settings are saved. With quit the application then quits.
  void EndSession(bool quit);

  // IBatchWindow
  int Ask(const TMessageBox& box) override;
  void Warn(const TMessageBox& box) override;
  void ShowError(const std::string& text) override;
  bool ShowOptions() override;
  std::string SavePath() override;
  int SaveType() override;
  void GaugeMax(int value) override;
  void GaugeMin(int value) override;
  void GaugeValue(int value) override;
  void GaugeVisible(bool visible) override;
  void ProcessEvents() override;
  void SetCursor(TPvCursor cursor) override;
  void FileFinished(const TBatchFileResult& r) override;
  void FileStarting(int index, const std::string& source) override;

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
  // Shown during a run: ends it after the file in progress.
  QAction* ac_Stop = nullptr;
  // The last run's summary with a link that opens its output folder (hidden before).
  QLabel* StatusPanel_Summary = nullptr;
  // Next to the folder button: a folder brings its subfolders' images too.
  QCheckBox* CheckBox_Subfolders = nullptr;
  // Under the list: the whole outcome of the entry chosen in it (reason and output).
  QLabel* Label_Details = nullptr;
  // Between the list and the preview.
  QSplitter* Splitter = nullptr;
  // The help page in the window, when no browser showed it (made on first use).
  QTextBrowser* HelpBrowser = nullptr;

 public slots:
  void ac_AddSingleExecute();
  void ac_AddExecute();
  void ac_DelExecute();
  void ac_StartExecute();
  void ac_HelpExecute();
  void ac_StopExecute();
  void ListBox_ImgFileNameListBoxClick();
  void ApplicationHint(const QString& hint);

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void FormCreate();
  void BuildControls();
  // Shows the converter's list: appends what is new, or rebuilds after a removal.
  void SyncList();
  void AddFolder(const QString& folder);
  void SaveSettings(bool visible);
  void SetWaitCursor(bool on);
  void SetRunning(bool on);
  void ShowSummary(const TBatchSummary& s);
  // Fits the target list's drop-down to the screen the window is on.
  void FitTargetListToScreen();
  // Puts the window where the settings file says, as far as the screens still allow.
  void RestoreGeometry(const QString& text);
  // The target list: item 0, then the formats that can be written, each under a heading.
  void FillTargets();
  // The entry's size and, once known, its picture's dimensions.
  void ShowEntryInfo(QListWidgetItem* item);
  // Called when the viewer's image changes: a load finished.
  void NoteDimensions();
  void ShowHelpPage(const QUrl& url);
  void ShowDetails(QListWidgetItem* item);
  // The progress bar's text and the taskbar entry's progress, from the files finished.
  void ShowProgress();

  QString iniPath_;
  QString openFilter_;
  std::unique_ptr<TPvFormStorage> storage_;
  std::unique_ptr<TBatchConverter> converter_;
  // The options dialog of the current run; each run makes a new one.
  std::unique_ptr<TfrmOption> options_;
  bool restored_ = false;
  bool saved_ = false;
  bool endingSession_ = false;
  bool running_ = false;
  bool waitCursor_ = false;
  QHash<QString, QSize> dimensions_;
  int dimensionsListener_ = 0;
  QDialog* helpWindow_ = nullptr;
  // The run in progress: its files, those finished, and since when it runs.
  int runTotal_ = 0;
  int runFinished_ = 0;
  qint64 runStartMs_ = 0;
};
