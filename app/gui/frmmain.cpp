#include "frmmain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QMimeData>
#include <QMoveEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>

#include "dialogs.h"
#include "frmoption.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/registry.h"
#include "preview.h"

// Installs the GIF and TIFF LZW coders into their hooks; absent while LZW is not built.
#include "formats/lzw/lzw.h"

QString PvHelpUrl() {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& rel : {QStringLiteral("help/index.html"),
                             QStringLiteral("../share/pictavert/help/index.html")}) {
    QFileInfo fi(QDir(dir).filePath(rel));
    if (fi.isFile()) return QUrl::fromLocalFile(fi.canonicalFilePath()).toString();
  }
  return {};
}

namespace {

// A push button that carries out an action and follows its enabled state; its caption may
// differ from the action's.
QPushButton* ActionButton(QWidget* parent, QAction* action, const char* name,
                          const QString& caption = {}) {
  auto* b = new QPushButton(action->icon(), caption.isEmpty() ? action->text() : caption, parent);
  b->setObjectName(name);
  b->setToolTip(action->toolTip());
  b->setStatusTip(action->statusTip());
  b->setEnabled(action->isEnabled());
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  b->setFocusPolicy(Qt::TabFocus);
  QObject::connect(b, &QPushButton::clicked, action, &QAction::trigger);
  QObject::connect(action, &QAction::changed, b, [b, action] { b->setEnabled(action->isEnabled()); });
  return b;
}

QAction* MakeAction(QObject* parent, const char* name, const QString& caption, const QString& hint,
                    const QIcon& icon) {
  auto* a = new QAction(icon, caption, parent);
  a->setObjectName(name);
  a->setToolTip(hint);
  a->setStatusTip(hint);
  return a;
}

}  // namespace

TfrmMain::TfrmMain(const QString& iniPath, QWidget* parent)
    : QMainWindow(parent), iniPath_(iniPath) {
  setObjectName("frmMain");
  setWindowTitle(PvText::AppTitle);
  BuildControls();
  FormCreate();
}

TfrmMain::~TfrmMain() {
  if (!saved_) {
    try {
      SaveSettings(true);
    } catch (const std::exception&) {
      // The window is going away: there is nothing left to report to.
    }
  }
}

void TfrmMain::BuildControls() {
  QStyle* st = style();
  using namespace PvText;
  ac_AddSingle = MakeAction(this, "ac_AddSingle", AddSingleCaption, AddSingleHint,
                            st->standardIcon(QStyle::SP_FileIcon));
  ac_Add = MakeAction(this, "ac_Add", AddCaption, AddHint, st->standardIcon(QStyle::SP_DirIcon));
  ac_Del = MakeAction(this, "ac_Del", DelCaption, DelHint,
                      st->standardIcon(QStyle::SP_DialogDiscardButton));
  ac_Start = MakeAction(this, "ac_Start", StartCaption, StartHint,
                        st->standardIcon(QStyle::SP_MediaPlay));
  ac_Help = MakeAction(this, "ac_Help", HelpCaption, HelpHint,
                       st->standardIcon(QStyle::SP_DialogHelpButton));
  connect(ac_AddSingle, &QAction::triggered, this, &TfrmMain::ac_AddSingleExecute);
  connect(ac_Add, &QAction::triggered, this, &TfrmMain::ac_AddExecute);
  connect(ac_Del, &QAction::triggered, this, &TfrmMain::ac_DelExecute);
  connect(ac_Start, &QAction::triggered, this, &TfrmMain::ac_StartExecute);
  connect(ac_Help, &QAction::triggered, this, &TfrmMain::ac_HelpExecute);
  ac_Stop = MakeAction(this, "ac_Stop", PvText::StopCaption, PvText::StopHint,
                       st->standardIcon(QStyle::SP_MediaStop));
  connect(ac_Stop, &QAction::triggered, this, &TfrmMain::ac_StopExecute);
  ac_Stop->setEnabled(false);
  ac_Help->setShortcut(QKeySequence::HelpContents);
  ac_Help->setShortcutContext(Qt::WindowShortcut);
  addAction(ac_Help);

  ListBox_ImgFileName = new QListWidget;
  ListBox_ImgFileName->setObjectName("ListBox_ImgFileName");
  ListBox_ImgFileName->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox_ImgFileName->setSortingEnabled(false);
  ListBox_ImgFileName->setTextElideMode(Qt::ElideMiddle);
  // Room for the small outcome marks a run puts before each entry; the outcome of the
  // entry under the mouse shows in the tips panel (and as its tooltip).
  ListBox_ImgFileName->setIconSize(QSize(16, 16));
  ListBox_ImgFileName->setMouseTracking(true);
  ListBox_ImgFileName->installEventFilter(this);
  connect(ListBox_ImgFileName, &QListWidget::clicked, this,
          &TfrmMain::ListBox_ImgFileNameListBoxClick);
  // Delete removes the selected entries, as the remove button does.
  ac_Del->setShortcut(QKeySequence::Delete);
  ac_Del->setShortcutContext(Qt::WidgetShortcut);
  ListBox_ImgFileName->addAction(ac_Del);

  auto* label = new QLabel(TargetLabel);
  label->setObjectName("StdLabel1");
  ComboBox_FileExt = new QComboBox;
  ComboBox_FileExt->setObjectName("ComboBox_FileExt");
  ComboBox_FileExt->setEditable(false);
  for (const char* item : TargetItems) ComboBox_FileExt->addItem(QString::fromUtf8(item));
  ComboBox_FileExt->setCurrentIndex(0);
  // A plain list drop-down, which scrolls within maxVisibleItems instead of growing past
  // the screen's edge as some styles' menu-like pop-ups do.
  ComboBox_FileExt->setStyleSheet("QComboBox { combobox-popup: 0; }");
  ComboBox_FileExt->setMaxVisibleItems(16);

  auto* column = new QVBoxLayout;
  column->addWidget(label);
  column->addWidget(ComboBox_FileExt);
  column->addSpacing(8);
  column->addWidget(ActionButton(this, ac_AddSingle, "SpeedButton3"));
  column->addWidget(ActionButton(this, ac_Add, "btn_Add", AddFolderButton));
  column->addWidget(ActionButton(this, ac_Del, "btn_Del"));
  column->addWidget(ActionButton(this, ac_Start, "btn_Start"));
  QPushButton* stop = ActionButton(this, ac_Stop, "btn_Stop");
  stop->hide();
  connect(ac_Stop, &QAction::changed, stop, [stop, this] { stop->setVisible(ac_Stop->isEnabled()); });
  column->addWidget(stop);
  column->addStretch(1);
  column->addWidget(ActionButton(this, ac_Help, "SpeedButton1"));

  auto* top = new QWidget;
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(6, 6, 6, 6);
  // The last run's summary sits under the list it describes.
  StatusPanel_Summary = new QLabel;
  StatusPanel_Summary->setObjectName("StatusPanel_Summary");
  StatusPanel_Summary->setTextFormat(Qt::RichText);
  StatusPanel_Summary->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  StatusPanel_Summary->hide();
  connect(StatusPanel_Summary, &QLabel::linkActivated, this,
          [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  auto* left = new QVBoxLayout;
  left->addWidget(ListBox_ImgFileName, 1);
  left->addWidget(StatusPanel_Summary, 0);
  topLayout->addLayout(left, 1);
  topLayout->addLayout(column, 0);

  ImageView1 = new TPvPreview;
  ImageView1->setObjectName("ImageView1");
  ImageView1->setMinimumHeight(120);

  auto* split = new QSplitter(Qt::Vertical);
  split->setObjectName("Splitter");
  split->addWidget(top);
  split->addWidget(ImageView1);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setChildrenCollapsible(false);
  split->setSizes({240, 300});
  setCentralWidget(split);

  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar1");
  bar->setSizeGripEnabled(true);
  StatusPanel1 = new QLabel(PvText::AppTitle);
  StatusPanel1->setObjectName("StatusPanel1");
  StatusPanel1->setFixedWidth(185);
  StatusPanel_Tips = new QLabel;
  StatusPanel_Tips->setObjectName("StatusPanel_Tips");
  StatusPanel_Tips->setMinimumWidth(40);
  StatusPanel_Tips->setTextInteractionFlags(Qt::NoTextInteraction);
  Gauge1 = new QProgressBar;
  Gauge1->setObjectName("Gauge1");
  Gauge1->setFixedWidth(180);
  Gauge1->setFormat("%p%");
  Gauge1->setTextVisible(true);
  Gauge1->hide();
  bar->addWidget(StatusPanel1);
  bar->addWidget(StatusPanel_Tips, 1);

  bar->addPermanentWidget(Gauge1);

  setAcceptDrops(true);
  setMinimumSize(560, 420);
  resize(800, 600);
  ComboBox_FileExt->setFocus();

  storage_ = std::make_unique<TPvFormStorage>(iniPath_.toStdString(), "TfrmMain");
  storage_->AddInteger(
      "ComboBox_FileExt_ItemIndex", [this] { return ComboBox_FileExt->currentIndex(); },
      // An index outside the list (a damaged file) means no target chosen.
      [this](int32_t v) {
        ComboBox_FileExt->setCurrentIndex(v >= 0 && v < ComboBox_FileExt->count() ? v : 0);
      });
}

void TfrmMain::FormCreate() {
  // The coders must be in place before the viewer's I/O component exists: its parameter
  // record takes them over when it is made.
  PvInstallLzwCoders();
  converter_ = std::make_unique<TBatchConverter>(*this, ImageView().IO());
  StatusPanel_Tips->setText(PvHelpUrl());
  openFilter_ = QString::fromUtf8(PvText::OpenFileFilter);
}

TImageView& TfrmMain::ImageView() { return ImageView1->View(); }

bool TfrmMain::event(QEvent* e) {
  if (e->type() == QEvent::StatusTip) {
    ApplicationHint(static_cast<QStatusTipEvent*>(e)->tip());
    return true;
  }
  return QMainWindow::event(e);
}

void TfrmMain::ApplicationHint(const QString& hint) { StatusPanel_Tips->setText(hint); }

bool TfrmMain::eventFilter(QObject* watched, QEvent* e) {
  if (watched == ListBox_ImgFileName && e->type() == QEvent::KeyRelease) {
    // Moving through the list with the keyboard previews like a click.
    switch (static_cast<QKeyEvent*>(e)->key()) {
      case Qt::Key_Up: case Qt::Key_Down: case Qt::Key_PageUp: case Qt::Key_PageDown:
      case Qt::Key_Home: case Qt::Key_End: case Qt::Key_Space:
        ListBox_ImgFileNameListBoxClick();
        break;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, e);
}

void TfrmMain::SyncList() {
  const std::vector<std::string>& files = converter_->Files();
  QListWidget* list = ListBox_ImgFileName;
  bool prefix = list->count() <= static_cast<int>(files.size());
  for (int i = 0; prefix && i < list->count(); ++i)
    prefix = list->item(i)->text().toStdString() == files[static_cast<size_t>(i)];
  if (!prefix) list->clear();
  for (size_t i = static_cast<size_t>(list->count()); i < files.size(); ++i)
    list->addItem(QString::fromStdString(files[i]));
}

void TfrmMain::ac_AddSingleExecute() {
  if (running_) return;
  // The file dialog starts in the home folder, the place a Linux user keeps pictures.
  const QString name = PvOpenFile(this, PvText::OpenFileTitle, QDir::homePath(), openFilter_);
  if (name.isEmpty()) return;
  // The entry is listed before the preview load, so a failed load leaves it in the list.
  ListBox_ImgFileName->addItem(name);
  converter_->AddFile(name.toStdString());
  SyncList();
}

void TfrmMain::AddFolder(const QString& folder) {
  converter_->AddFolder(folder.toStdString());
  SyncList();
}

void TfrmMain::ac_AddExecute() {
  if (running_) return;
  const QString folder = PvChooseFolder(this, PvText::SelectFolderTitle, QDir::homePath());
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
  AddFolder(folder);
}

void TfrmMain::AddPaths(const QStringList& paths) {
  if (running_) return;
  int firstFile = -1;
  for (const QString& p : paths) {
    QFileInfo fi(p);
    if (fi.isDir()) {
      AddFolder(fi.absoluteFilePath());
    } else if (fi.isFile()) {
      // Many files at once: list them all, then show the first.
      converter_->PreviewOnAdd = false;
      if (converter_->AddFile(fi.absoluteFilePath().toStdString()) && firstFile < 0)
        firstFile = static_cast<int>(converter_->Files().size()) - 1;
      converter_->PreviewOnAdd = true;
    }
  }
  SyncList();
  if (firstFile >= 0) converter_->Preview({firstFile});
}

void TfrmMain::ac_DelExecute() {
  if (running_) return;
  std::vector<int> selected;
  for (int i = 0; i < ListBox_ImgFileName->count(); ++i)
    if (ListBox_ImgFileName->item(i)->isSelected()) selected.push_back(i);
  if (selected.empty() || !converter_->Delete(selected)) return;
  for (auto it = selected.rbegin(); it != selected.rend(); ++it)
    delete ListBox_ImgFileName->takeItem(*it);
  SyncList();
}

void TfrmMain::ListBox_ImgFileNameListBoxClick() {
  if (running_) return;
  std::vector<int> selected;
  for (int i = 0; i < ListBox_ImgFileName->count(); ++i)
    if (ListBox_ImgFileName->item(i)->isSelected()) selected.push_back(i);
  converter_->Preview(selected);
}

void TfrmMain::ac_StopExecute() {
  if (running_) converter_->RequestStop();
  ac_Stop->setEnabled(false);
  StatusPanel_Tips->setText(PvText::StoppingNote);
}

void TfrmMain::ac_HelpExecute() {
  const QString url = PvHelpUrl();
  if (!url.isEmpty()) QDesktopServices::openUrl(QUrl(url));
}

void TfrmMain::SetWaitCursor(bool on) {
  if (on == waitCursor_) return;
  waitCursor_ = on;
  if (on)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TfrmMain::SetRunning(bool on) {
  // While a run loads and saves through the preview's I/O component, nothing else may
  // load into it or change the list under it.
  running_ = on;
  ac_AddSingle->setEnabled(!on);
  ac_Add->setEnabled(!on);
  ac_Del->setEnabled(!on);
  ac_Start->setEnabled(!on);
  ac_Stop->setEnabled(on);
}

void TfrmMain::ac_StartExecute() {
  if (running_ || converter_->Busy()) return;
  SetRunning(true);
  const TBatchSummary s = converter_->Start(
      ComboBox_FileExt->currentIndex() > 0 ? ComboBox_FileExt->currentText().toStdString() : std::string());
  SetRunning(false);
  SetWaitCursor(false);
  ShowSummary(s);
}

void TfrmMain::FileStarting(int index, const std::string&) {
  if (QListWidgetItem* item = ListBox_ImgFileName->item(index)) {
    // A new run: the marks of the last one go.
    if (index == 0) {
      for (int i = 0; i < ListBox_ImgFileName->count(); ++i) {
        QListWidgetItem* it = ListBox_ImgFileName->item(i);
        it->setIcon(QIcon());
        it->setToolTip(QString());
        it->setData(Qt::ForegroundRole, QVariant());
        it->setData(Qt::UserRole, QVariant());
      }
      StatusPanel_Summary->hide();
    }
    ListBox_ImgFileName->scrollToItem(item);
  }
}

void TfrmMain::FileFinished(const TBatchFileResult& r) {
  QListWidgetItem* item = ListBox_ImgFileName->item(r.Index);
  if (!item) return;
  QStyle* st = style();
  const QString outcome = QString::fromStdString(OutcomeText(r));
  QString tip = outcome;
  switch (r.Status) {
    case fsConverted:
      tip += "\n" + QString::fromStdString(r.Output);
      item->setIcon(st->standardIcon(r.Truncated ? QStyle::SP_MessageBoxWarning : QStyle::SP_DialogApplyButton));
      if (r.Truncated) item->setForeground(QColor(160, 100, 0));
      break;
    case fsSkipped:
    case fsStopped:
    case fsNotReached:
      item->setIcon(st->standardIcon(QStyle::SP_MessageBoxInformation));
      break;
    default:
      item->setIcon(st->standardIcon(QStyle::SP_MessageBoxCritical));
      item->setForeground(QColor(190, 0, 0));
      break;
  }
  item->setToolTip(tip);
  item->setStatusTip(outcome);
  // The outcome, for whoever reads the list's items (the tests, accessibility tools).
  item->setData(Qt::UserRole, outcome);
}

void TfrmMain::ShowSummary(const TBatchSummary& s) {
  if (s.Status != bsDone && s.Status != bsStopped && s.Status != bsInterrupted) return;
  for (const TBatchFileResult& r : s.Files)
    if (r.Status == fsNotReached) FileFinished(r);
  QString text = QString("Converted %1 of %2").arg(s.Converted).arg(s.Total);
  if (s.Failed) text += QString(", failed %1").arg(s.Failed);
  if (s.Truncated) text += QString(", %1 from truncated sources").arg(s.Truncated);
  if (s.Status == bsInterrupted) text += ", stopped";
  const QString folder = QString::fromStdString(s.OutputFolder);
  StatusPanel_Summary->setText(text.toHtmlEscaped() + QString(" &mdash; <a href=\"%1\">%2</a>")
                                                           .arg(QUrl::fromLocalFile(folder).toString(),
                                                                QString(PvText::OpenOutputFolder).toHtmlEscaped()));
  StatusPanel_Summary->setToolTip(folder);
  StatusPanel_Summary->show();
}

void TfrmMain::FitTargetListToScreen() {
  const QScreen* screen = this->screen();
  if (!screen) return;
  const int row = std::max(1, ComboBox_FileExt->fontMetrics().height() + 4);
  const int fits = screen->availableGeometry().height() / row - 2;
  ComboBox_FileExt->setMaxVisibleItems(std::clamp(fits, 5, 16));
}

void TfrmMain::moveEvent(QMoveEvent* e) {
  QMainWindow::moveEvent(e);
  FitTargetListToScreen();
}

// ---- what the converter asks of its window

int TfrmMain::Ask(const TMessageBox& box) {
  // A question waits for the user: the normal pointer while it is up.
  const bool busy = waitCursor_;
  SetWaitCursor(false);
  const int result = PvMessage(this, box);
  SetWaitCursor(busy);
  return result;
}

void TfrmMain::Warn(const TMessageBox& box) { Ask(box); }

void TfrmMain::ShowError(const std::string& text) {
  const bool busy = waitCursor_;
  SetWaitCursor(false);
  PvShowError(this, QString::fromStdString(text));
  SetWaitCursor(busy);
}

bool TfrmMain::ShowOptions() {
  options_ = std::make_unique<TfrmOption>(iniPath_, this, this);
  const bool busy = waitCursor_;
  SetWaitCursor(false);
  const bool ok = PvExecDialog(*options_) == QDialog::Accepted;
  SetWaitCursor(busy);
  return ok;
}

std::string TfrmMain::SavePath() { return options_ ? options_->SavePath().toStdString() : std::string(); }

int TfrmMain::SaveType() { return options_ ? options_->SaveType() : stAsk; }

void TfrmMain::GaugeMax(int value) { Gauge1->setMaximum(value); }
void TfrmMain::GaugeMin(int value) { Gauge1->setMinimum(value); }
void TfrmMain::GaugeValue(int value) { Gauge1->setValue(value); }
void TfrmMain::GaugeVisible(bool visible) { Gauge1->setVisible(visible); }

void TfrmMain::ProcessEvents() {
  repaint();
  QCoreApplication::processEvents();
}

void TfrmMain::SetCursor(TPvCursor cursor) { SetWaitCursor(cursor == crHourGlass); }

void TfrmMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  FitTargetListToScreen();
  if (restored_) return;
  restored_ = true;
  storage_->Restore();
}

void TfrmMain::SaveSettings(bool visible) {
  TPvPlacement pl;
  const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
  pl.ShowCmd = isMinimized() ? 2 : isMaximized() ? 3 : 1;
  pl.Left = g.left();
  pl.Top = g.top();
  pl.Right = g.left() + g.width();
  pl.Bottom = g.top() + g.height();
  pl.PixelsPerInch = logicalDpiY();
  saved_ = true;
  storage_->Save(pl, visible);
}

void TfrmMain::closeEvent(QCloseEvent* e) {
  try {
    SaveSettings(false);
  } catch (const std::exception& ex) {
    PvShowError(this, QString::fromUtf8(ex.what()));
  }
  e->accept();
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* e) {
  if (running_ || !e->mimeData()->hasUrls()) return;
  for (const QUrl& u : e->mimeData()->urls()) {
    if (u.isLocalFile()) {
      e->acceptProposedAction();
      return;
    }
  }
}

void TfrmMain::dropEvent(QDropEvent* e) {
  QStringList paths;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) paths << u.toLocalFile();
  if (paths.isEmpty()) return;
  e->acceptProposedAction();
  AddPaths(paths);
}
