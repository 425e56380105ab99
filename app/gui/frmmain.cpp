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
#include <QMimeData>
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
void PvInstallLzwCoders() __attribute__((weak));

const char* const PvTargetItems[31] = {
    "选择格式", ".bmp", ".gif", ".jpg",   ".jpeg", ".png", ".tif", ".tiff", ".fax", ".jpe", ".pcx",
    ".bmp",     ".dib", ".rle", ".ico",   ".cur",  ".wmf", ".emf", ".tga",  ".targa", ".vda", ".icb",
    ".vst",     ".pix", ".pxm", ".ppm",   ".pxm",  ".pgm", ".pbm", ".jp2",  ".j2k"};

const char* const PvOpenFilter =
    "所有文件|*.*|TIFF Bitmap(*.tif;*.tiff;*.fax)|*.tif;*.tiff;*.fax|GIF(*.gif)|*.gif|"
    "JPEG Bitmap(*.jpg;*.jpeg;*.jpe)|*.jpg;*.jpeg;*.jpe|PaintBrush(*.pcx)|*.pcx|"
    "Windows Bitmap(*.bmp;*.dib;*.rle)|*.bmp;*.dib;*.rle|Windows Icon(*.ico)|*.ico|"
    "Windows Cursor(*.cur)|*.cur|Portable Network Graphics(*.png)|*.png|"
    "Windows Metafile(*.wmf)|*.wmf|Enhanced Windows Metafile(*.emf)|*.emf|"
    "Targa Bitmap(*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)|*.tga;*.targa;*.vda;*.icb;*.vst;*.pix|"
    "Portable Pixmap, GreyMap, BitMap(*.pxm;*.ppm;*.pxm;*.pgm;*.pbm)|"
    "*.pxm;*.ppm;*.pxm;*.pgm;*.pbm|JPEG2000(*.jp2;*.j2k)|*.jp2;*.j2k|";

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
  setWindowTitle(PvAppTitle);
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
  ac_AddSingle = MakeAction(this, "ac_AddSingle", " 添加单张图片", "增加单张图像",
                            st->standardIcon(QStyle::SP_FileIcon));
  ac_Add = MakeAction(this, "ac_Add", " 增加文件夹", " 增加文件夹中的所有图像",
                      st->standardIcon(QStyle::SP_DirIcon));
  ac_Del = MakeAction(this, "ac_Del", " 减少图片", "减少图像",
                      st->standardIcon(QStyle::SP_DialogDiscardButton));
  ac_Start = MakeAction(this, "ac_Start", " 转换开始", "开始转换",
                        st->standardIcon(QStyle::SP_MediaPlay));
  ac_Help = MakeAction(this, "ac_Help", " 帮助", "取得帮助",
                       st->standardIcon(QStyle::SP_DialogHelpButton));
  connect(ac_AddSingle, &QAction::triggered, this, &TfrmMain::ac_AddSingleExecute);
  connect(ac_Add, &QAction::triggered, this, &TfrmMain::ac_AddExecute);
  connect(ac_Del, &QAction::triggered, this, &TfrmMain::ac_DelExecute);
  connect(ac_Start, &QAction::triggered, this, &TfrmMain::ac_StartExecute);
  connect(ac_Help, &QAction::triggered, this, &TfrmMain::ac_HelpExecute);
  ac_Help->setShortcut(QKeySequence::HelpContents);
  ac_Help->setShortcutContext(Qt::WindowShortcut);
  addAction(ac_Help);

  ListBox_ImgFileName = new QListWidget;
  ListBox_ImgFileName->setObjectName("ListBox_ImgFileName");
  ListBox_ImgFileName->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox_ImgFileName->setSortingEnabled(false);
  ListBox_ImgFileName->setTextElideMode(Qt::ElideMiddle);
  ListBox_ImgFileName->installEventFilter(this);
  connect(ListBox_ImgFileName, &QListWidget::clicked, this,
          &TfrmMain::ListBox_ImgFileNameListBoxClick);
  // Delete removes the selected entries, as the remove button does.
  ac_Del->setShortcut(QKeySequence::Delete);
  ac_Del->setShortcutContext(Qt::WidgetShortcut);
  ListBox_ImgFileName->addAction(ac_Del);

  auto* label = new QLabel("将图片转换到以下格式：");
  label->setObjectName("StdLabel1");
  ComboBox_FileExt = new QComboBox;
  ComboBox_FileExt->setObjectName("ComboBox_FileExt");
  ComboBox_FileExt->setEditable(false);
  for (const char* item : PvTargetItems) ComboBox_FileExt->addItem(QString::fromUtf8(item));
  ComboBox_FileExt->setCurrentIndex(0);
  ComboBox_FileExt->setMaxVisibleItems(16);

  auto* column = new QVBoxLayout;
  column->addWidget(label);
  column->addWidget(ComboBox_FileExt);
  column->addSpacing(8);
  column->addWidget(ActionButton(this, ac_AddSingle, "SpeedButton3"));
  column->addWidget(ActionButton(this, ac_Add, "btn_Add", " 增加图片文件夹"));
  column->addWidget(ActionButton(this, ac_Del, "btn_Del"));
  column->addWidget(ActionButton(this, ac_Start, "btn_Start"));
  column->addStretch(1);
  column->addWidget(ActionButton(this, ac_Help, "SpeedButton1"));

  auto* top = new QWidget;
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(6, 6, 6, 6);
  topLayout->addWidget(ListBox_ImgFileName, 1);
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
  StatusPanel1 = new QLabel(PvAppTitle);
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
  if (PvInstallLzwCoders) PvInstallLzwCoders();
  StatusPanel_Tips->setText(PvHelpUrl());
  openFilter_ = QString::fromUtf8(PvOpenFilter);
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

void TfrmMain::Preview(const QString& fileName) {
  try {
    ImageView().IO().LoadFromFile(fileName.toStdString());
  } catch (const std::exception& e) {
    PvShowError(this, QString::fromUtf8(e.what()));
  }
}

void TfrmMain::ac_AddSingleExecute() {
  if (running_) return;
  const QString name = PvOpenFile(this, "选择文件", QDir::homePath(), openFilter_);
  if (name.isEmpty()) return;
  ListBox_ImgFileName->addItem(name);
  Preview(name);
}

QStringList TfrmMain::ScanFolder(const QString& folder) {
  QStringList found;
  QDir dir(folder);
  // Files only: no folders, no hidden files, nothing but regular files (links to files
  // count); read-only files are listed.
  const QFileInfoList entries =
      dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  QString prefix = folder;
  if (!prefix.endsWith('/')) prefix += '/';
  for (const QFileInfo& fi : entries) {
    const QString full = prefix + fi.fileName();
    if (IsKnownFormat(full.toStdString())) found << full;
    QCoreApplication::processEvents();
  }
  return found;
}

void TfrmMain::AddFolder(const QString& folder) {
  const QStringList found = ScanFolder(folder);
  if (found.isEmpty()) {
    PvWarning(this, "Sorry,The folder you selected has no images.");
    return;
  }
  ListBox_ImgFileName->addItems(found);
  Preview(found.first());
}

void TfrmMain::ac_AddExecute() {
  if (running_) return;
  const QString folder = PvChooseFolder(this, "Select folder", QDir::homePath());
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
  AddFolder(folder);
}

void TfrmMain::AddPaths(const QStringList& paths) {
  if (running_) return;
  QStringList files;
  for (const QString& p : paths) {
    QFileInfo fi(p);
    if (fi.isDir()) {
      AddFolder(fi.absoluteFilePath());
    } else if (fi.isFile()) {
      files << fi.absoluteFilePath();
    }
  }
  if (files.isEmpty()) return;
  ListBox_ImgFileName->addItems(files);
  Preview(files.first());
}

void TfrmMain::ac_DelExecute() {
  if (running_) return;
  for (int i = ListBox_ImgFileName->count() - 1; i >= 0; --i)
    if (ListBox_ImgFileName->item(i)->isSelected()) delete ListBox_ImgFileName->takeItem(i);
}

void TfrmMain::ListBox_ImgFileNameListBoxClick() {
  if (running_) return;
  for (int i = 0; i < ListBox_ImgFileName->count(); ++i) {
    if (ListBox_ImgFileName->item(i)->isSelected()) {
      Preview(ListBox_ImgFileName->item(i)->text());
      return;
    }
  }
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
}

void TfrmMain::ac_StartExecute() {
  if (running_) return;
  if (ComboBox_FileExt->currentIndex() <= 0) {
    PvWarning(this, "请先选择您要转换到什么格式.");
    return;
  }
  if (ListBox_ImgFileName->count() == 0) {
    PvWarning(this, "请先选择要转换的图像.");
    return;
  }
  const QString ext = ComboBox_FileExt->currentText();
  TfrmOption options(iniPath_, this, this);
  if (PvExecDialog(options) != QDialog::Accepted) return;
  QString folder = options.SavePath();
  if (!folder.endsWith('/')) folder += '/';

  const int n = ListBox_ImgFileName->count();
  SetWaitCursor(true);
  SetRunning(true);
  Gauge1->setMaximum(n);
  Gauge1->setMinimum(1);
  Gauge1->setValue(1);
  Gauge1->show();
  repaint();
  QCoreApplication::processEvents();
  TImageIO& io = ImageView().IO();
  QString error;
  try {
    stopRequested_ = false;
    for (int i = 0; i < n && i < ListBox_ImgFileName->count() && !stopRequested_; ++i) {
      Gauge1->setValue(i + 1);
      const QString source = ListBox_ImgFileName->item(i)->text();
      io.LoadFromFile(source.toStdString());
      repaint();
      QCoreApplication::processEvents();
      // A file that could not be read is not saved: the image held now is not its image.
      if (io.Aborted || stopRequested_) continue;
      QString name = QFileInfo(source).fileName();
      const int dot = name.lastIndexOf('.');
      name = (dot >= 0 ? name.left(dot) : name) + ext;
      QString target = folder + name;
      if (QFileInfo(target).isFile()) {
        const int rule = options.SaveType();
        if (rule == 0) {
          SetWaitCursor(false);
          const int answer = PvAskOkNo(this, "文件已经存在，覆盖吗?");
          SetWaitCursor(true);
          if (answer != mrOk) target = folder + "Rename_" + name;
        } else if (rule == 1) {
          target = folder + "Rename_" + name;
        }
      }
      io.SaveToFile(target.toStdString());
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  Gauge1->hide();
  SetRunning(false);
  SetWaitCursor(false);
  if (!error.isEmpty()) PvShowError(this, error);
}

void TfrmMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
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
  // Closing during a run ends it after the file at hand.
  if (running_) stopRequested_ = true;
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
