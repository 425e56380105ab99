#include "frmmain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDesktopServices>
#include <QDir>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QScreen>
#include <QMimeData>
#include <QMoveEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QStatusBar>
#include <QStandardItemModel>
#include <QStatusTipEvent>
#include <QStyledItemDelegate>
#include <QStyle>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#ifdef PV_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif
#include <exception>
#include <thread>
#include <vector>

#include "dialogs.h"
#include "frmoption.h"
#include "imageio/formatrecord.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/registry.h"
#include "preview.h"
#include "translation.h"

// Installs the GIF and TIFF LZW coders into their hooks; absent while LZW is not built.
#include "formats/lzw/lzw.h"

QString PvHelpUrl() {
  const QString dir = QCoreApplication::applicationDirPath();
  // The translation names the page in its own language ("index.html" is the Chinese one).
  const QString page = PvTr("index.html");
  for (const QString& folder : {QStringLiteral("help/"), QStringLiteral("../share/pictavert/help/")}) {
    QFileInfo fi(QDir(dir).filePath(folder + page));
    if (fi.isFile()) return QUrl::fromLocalFile(fi.canonicalFilePath()).toString();
  }
  return {};
}

QString PvTrOutcome(const std::string& text) {
  if (text.empty()) return {};
  const QString source = QString::fromStdString(text);
  const QString whole = PvTr(text.c_str());
  if (whole != source) return whole;
  static const QRegularExpression marker("%([1-9])");
  // Each pattern's own text matched as it is, each %N as the shortest part that fits.
  static const std::vector<QRegularExpression> matchers = [] {
    std::vector<QRegularExpression> v;
    for (const char* pattern : PvText::OutcomePatterns) {
      QStringList pieces;
      for (const QString& piece : QString::fromUtf8(pattern).split(marker))
        pieces << QRegularExpression::escape(piece);
      v.emplace_back("^" + pieces.join("(.+?)") + "$");
    }
    return v;
  }();
  // A text with parts of its own: the first pattern that matches, its translation with the
  // parts put back in one pass (a part may hold "%2" itself).
  for (size_t p = 0; p < matchers.size(); ++p) {
    const char* pattern = PvText::OutcomePatterns[p];
    const QRegularExpressionMatch m = matchers[p].match(source);
    if (!m.hasMatch()) continue;
    QStringList parts;
    for (int i = 1; i <= m.lastCapturedIndex(); ++i) {
      // A part that is itself one of the texts is translated too; a path stays as it is.
      const QString part = m.captured(i);
      parts << (part.startsWith('/') ? part : PvTrOutcome(part.toStdString()));
    }
    const QString translated = PvTr(pattern);
    QString out;
    qsizetype at = 0;
    for (QRegularExpressionMatchIterator it = marker.globalMatch(translated); it.hasNext();) {
      const QRegularExpressionMatch n = it.next();
      out += translated.mid(at, n.capturedStart() - at);
      const int k = n.captured(1).toInt();
      out += k <= parts.size() ? parts[k - 1] : n.captured();
      at = n.capturedEnd();
    }
    return out + translated.mid(at);
  }
  return whole;
}

namespace {
// A file's notes, joined by "; ", each translated.
QString PvTrNotes(const std::string& notes) {
  QStringList out;
  for (const QString& note : QString::fromStdString(notes).split("; "))
    out << PvTrOutcome(note.toStdString());
  return out.join(PvTr("; "));
}
}  // namespace

QString PvOutcomeText(const TBatchFileResult& r) {
  const TOutcomeParts p = OutcomeParts(r);
  QString line = PvTr(p.Status.c_str()) + PvTrOutcome(p.Reason);
  if (!p.Note.empty()) line += " (" + PvTrNotes(p.Note) + ")";
  return line;
}

QString PvDurationText(qint64 ms) {
  const qint64 s = std::max<qint64>(0, (ms + 500) / 1000);
  const qint64 h = s / 3600, m = s / 60 % 60, sec = s % 60;
  return h > 0 ? QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(sec, 2, 10, QChar('0'))
               : QString("%1:%2").arg(m).arg(sec, 2, 10, QChar('0'));
}

namespace {

// Tells the desktop's taskbar entry of the program how far a run is (the launcher-entry
// signal that KDE Plasma, the GNOME docks and others follow); nothing where there is no
// session bus.
void TaskbarProgress(double fraction, bool visible) {
#ifdef PV_HAVE_QTDBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/pictavert/Pictavert"),
                                              QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                              QStringLiteral("Update"));
  QVariantMap props{{QStringLiteral("progress"), std::clamp(fraction, 0.0, 1.0)},
                    {QStringLiteral("progress-visible"), visible}};
  m << QStringLiteral("application://org.pictavert.Pictavert.desktop") << props;
  bus.send(m);
#else
  (void)fraction;
  (void)visible;
#endif
}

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

QAction* MakeAction(QObject* parent, const char* name, const char* caption, const char* hint,
                    const QIcon& icon) {
  auto* a = new QAction(icon, PvTr(caption), parent);
  a->setObjectName(name);
  a->setToolTip(PvTr(hint));
  a->setStatusTip(PvTr(hint));
  return a;
}

// Draws an entry's name, shortened in the middle when needed, and its size and dimensions
// in a quieter colour at the right.
class TEntryDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QString info = index.data(PvEntryInfoRole).toString();
    if (info.isEmpty()) return QStyledItemDelegate::paint(p, option, index);
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const int room = opt.fontMetrics.horizontalAdvance(info) + 12;
    QStyle* st = opt.widget ? opt.widget->style() : QApplication::style();
    st->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, opt.widget);
    QStyleOptionViewItem name(option);
    name.rect.setRight(option.rect.right() - room);
    QStyledItemDelegate::paint(p, name, index);
    const bool selected = opt.state & QStyle::State_Selected;
    p->save();
    p->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
    p->drawText(option.rect.adjusted(0, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter, info);
    p->restore();
  }
};

// "x,y,w,h" and back; false for anything else.
QString RectText(const QRect& r) {
  return QString("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}
bool TextRect(const QString& text, QRect& r) {
  const QStringList parts = text.split(',');
  if (parts.size() != 4) return false;
  int v[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    v[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return false;
  }
  if (v[2] <= 0 || v[3] <= 0) return false;
  r = QRect(v[0], v[1], v[2], v[3]);
  return true;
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
  ImageView().RemoveImageChangedListener(dimensionsListener_);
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
  ac_Stop = MakeAction(this, "ac_Stop", StopCaption, StopHint,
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
  ListBox_ImgFileName->setItemDelegate(new TEntryDelegate(ListBox_ImgFileName));
  connect(ListBox_ImgFileName, &QListWidget::clicked, this,
          &TfrmMain::ListBox_ImgFileNameListBoxClick);
  // Delete removes the selected entries, as the remove button does.
  ac_Del->setShortcut(QKeySequence::Delete);
  ac_Del->setShortcutContext(Qt::WidgetShortcut);
  ListBox_ImgFileName->addAction(ac_Del);

  auto* label = new QLabel(PvTr(TargetLabel));
  label->setObjectName("StdLabel1");
  ComboBox_FileExt = new QComboBox;
  ComboBox_FileExt->setObjectName("ComboBox_FileExt");
  ComboBox_FileExt->setEditable(false);
  FillTargets();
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
  column->addWidget(ActionButton(this, ac_Add, "btn_Add", PvTr(AddFolderButton)));
  // Whether a folder brings its subfolders' images too (kept in the settings file).
  CheckBox_Subfolders = new QCheckBox(PvTr(SubfoldersCheck));
  CheckBox_Subfolders->setObjectName("CheckBox_Subfolders");
  column->addWidget(CheckBox_Subfolders);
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
  // The chosen entry's whole outcome, where a long reason has room to wrap.
  Label_Details = new QLabel;
  Label_Details->setObjectName("Label_Details");
  Label_Details->setWordWrap(true);
  Label_Details->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Label_Details->hide();
  connect(ListBox_ImgFileName, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* current) { ShowDetails(current); });
  auto* left = new QVBoxLayout;
  left->addWidget(ListBox_ImgFileName, 1);
  left->addWidget(Label_Details, 0);
  left->addWidget(StatusPanel_Summary, 0);
  topLayout->addLayout(left, 1);
  topLayout->addLayout(column, 0);

  ImageView1 = new TPvPreview;
  ImageView1->setObjectName("ImageView1");
  ImageView1->setMinimumHeight(120);

  auto* split = Splitter = new QSplitter(Qt::Vertical);
  split->setObjectName("Splitter");
  split->addWidget(top);
  split->addWidget(ImageView1);
  // The list takes the larger part, and both grow with the window.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setChildrenCollapsible(false);
  split->setSizes({330, 220});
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
  Gauge1->setFixedWidth(220);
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
  // The chosen target: its index in the list earlier versions showed (so either version
  // reads the other's file), and its text, which names the targets that list lacks.
  storage_->AddInteger(
      "ComboBox_FileExt_ItemIndex",
      [this] {
        const std::string ext = ComboBox_FileExt->currentData(Qt::UserRole).toString().toStdString();
        for (int i = 1; i < PvText::SavedTargetItemCount; ++i)
          if (ext == PvText::SavedTargetItems[i]) return i;
        return 0;
      },
      // An index outside that list (a damaged file) or of a target no longer written means
      // no target chosen.
      [this](int32_t v) {
        const int item = v > 0 && v < PvText::SavedTargetItemCount
                             ? ComboBox_FileExt->findData(QString(PvText::SavedTargetItems[v]), Qt::UserRole)
                             : -1;
        ComboBox_FileExt->setCurrentIndex(item > 0 ? item : 0);
      });
  storage_->AddText(
      "ComboBox_FileExt_Text",
      [this] { return ComboBox_FileExt->currentData(Qt::UserRole).toString().toStdString(); },
      [this](const std::string& t) {
        const int item = t.empty() ? -1 : ComboBox_FileExt->findData(QString::fromStdString(t), Qt::UserRole);
        if (item > 0) ComboBox_FileExt->setCurrentIndex(item);
      });
  storage_->AddInteger(
      "CheckBox_Subfolders_Checked", [this] { return CheckBox_Subfolders->isChecked() ? 1 : 0; },
      [this](int32_t v) { CheckBox_Subfolders->setChecked(v == 1); });
  // Where the window was, its size, and how the list and the preview share its height.
  storage_->AddText(
      "Window_Geometry", [this] { return RectText(normalGeometry().isValid() ? normalGeometry() : geometry()).toStdString(); },
      [this](const std::string& t) { RestoreGeometry(QString::fromStdString(t)); });
  storage_->AddInteger(
      "Window_Maximized", [this] { return isMaximized() ? 1 : 0; },
      [this](int32_t v) { if (v == 1) setWindowState(windowState() | Qt::WindowMaximized); });
  storage_->AddText(
      "Splitter_Sizes",
      [this] {
        const QList<int> sizes = Splitter->sizes();
        return sizes.size() == 2 ? QString("%1,%2").arg(sizes[0]).arg(sizes[1]).toStdString() : std::string();
      },
      [this](const std::string& t) {
        const QStringList parts = QString::fromStdString(t).split(',');
        bool ok0 = false, ok1 = false;
        const int a = parts.size() == 2 ? parts[0].trimmed().toInt(&ok0) : 0;
        const int b = parts.size() == 2 ? parts[1].trimmed().toInt(&ok1) : 0;
        if (ok0 && ok1 && a > 0 && b > 0) Splitter->setSizes({a, b});
      });
}

void TfrmMain::RestoreGeometry(const QString& text) {
  QRect r;
  if (!TextRect(text, r)) return;
  // Only a place that is still on one of the screens (a monitor may have gone since).
  const QScreen* on = nullptr;
  for (const QScreen* s : QGuiApplication::screens())
    if (s->availableGeometry().intersects(r)) on = s;
  if (!on) on = screen();
  if (!on) return;
  const QRect avail = on->availableGeometry();
  r.setSize(r.size().boundedTo(avail.size()).expandedTo(minimumSize()));
  if (!avail.intersects(r)) r.moveCenter(avail.center());
  setGeometry(r);
}

void TfrmMain::FormCreate() {
  // The coders must be in place before the viewer's I/O component exists: its parameter
  // record takes them over when it is made.
  PvInstallLzwCoders();
  converter_ = std::make_unique<TBatchConverter>(*this, ImageView().IO());
  // As many files at once as the machine has processors.
  converter_->Workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Every load through the viewer (preview or run) tells the list the picture's size.
  dimensionsListener_ = ImageView().AddImageChangedListener([this] { NoteDimensions(); });
  StatusPanel_Tips->setText(PvHelpUrl());
  openFilter_ = PvTr(PvText::OpenFileFilter);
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
  for (int i = 0; i < list->count(); ++i)
    if (!list->item(i)->data(PvEntryInfoRole).isValid()) ShowEntryInfo(list->item(i));
}

void TfrmMain::ShowEntryInfo(QListWidgetItem* item) {
  const QString name = item->text();
  const QFileInfo fi(name);
  QString info = fi.isFile() ? QLocale().formattedDataSize(fi.size(), 1, QLocale::DataSizeTraditionalFormat) : QString();
  const auto d = dimensions_.constFind(name);
  if (d != dimensions_.constEnd())
    info += (info.isEmpty() ? "" : "  ") + QString("%1 \u00d7 %2").arg(d->width()).arg(d->height());
  item->setData(PvEntryInfoRole, info);
}

void TfrmMain::NoteDimensions() {
  TImageIO& io = ImageView().IO();
  TPvBitmap* image = io.Image();
  if (io.Aborted || !image || image->Width() <= 0 || image->Height() <= 0) return;
  const QString name = QString::fromStdString(io.Params.FileName);
  const QSize size(image->Width(), image->Height());
  if (name.isEmpty() || dimensions_.value(name) == size) return;
  dimensions_.insert(name, size);
  // The same file may be listed more than once.
  for (int i = 0; i < ListBox_ImgFileName->count(); ++i)
    if (ListBox_ImgFileName->item(i)->text() == name) ShowEntryInfo(ListBox_ImgFileName->item(i));
}

void TfrmMain::ac_AddSingleExecute() {
  if (running_) return;
  // The file dialog starts in the home folder, the place a Linux user keeps pictures.
  const QString name = PvOpenFile(this, PvTr(PvText::OpenFileTitle), QDir::homePath(), openFilter_);
  if (name.isEmpty()) return;
  // The entry is listed before the preview load, so a failed load leaves it in the list.
  ListBox_ImgFileName->addItem(name);
  converter_->AddFile(name.toStdString());
  SyncList();
}

void TfrmMain::AddFolder(const QString& folder) {
  converter_->AddFolder(folder.toStdString(), CheckBox_Subfolders->isChecked());
  SyncList();
}

void TfrmMain::ac_AddExecute() {
  if (running_) return;
  const QString folder = PvChooseFolder(this, PvTr(PvText::SelectFolderTitle), QDir::homePath());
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
  StatusPanel_Tips->setText(PvTr(PvText::StoppingNote));
}

void TfrmMain::ac_HelpExecute() {
  const QString url = PvHelpUrl();
  if (url.isEmpty()) {
    ShowHelpPage(QUrl(QStringLiteral("qrc:/help/") + PvTr("index.html")));
    return;
  }
  // The desktop's browser, or the window's own page when no browser or launcher opens it.
  QPointer<TfrmMain> self(this);
  PvOpenUrl(QUrl(url), [self, url] {
    if (self) self->ShowHelpPage(QUrl(url));
  });
}

void TfrmMain::ShowHelpPage(const QUrl& url) {
  if (!helpWindow_) {
    helpWindow_ = new QDialog(this);
    helpWindow_->setObjectName("HelpWindow");
    helpWindow_->setWindowTitle(QString(PvText::AppTitle) + " - " + PvTr(PvText::HelpCaption).trimmed());
    HelpBrowser = new QTextBrowser(helpWindow_);
    HelpBrowser->setObjectName("HelpBrowser");
    HelpBrowser->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(helpWindow_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(HelpBrowser);
    helpWindow_->resize(720, 640);
  }
  HelpBrowser->setSource(url);
  helpWindow_->show();
  helpWindow_->raise();
  helpWindow_->activateWindow();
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
  // Item 0 and the formats' headings carry no extension: no target chosen.
  const TBatchSummary s = converter_->Start(ComboBox_FileExt->currentData(Qt::UserRole).toString().toStdString());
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
        it->setData(PvEntryOutputRole, QVariant());
      }
      StatusPanel_Summary->hide();
      ShowDetails(nullptr);
    }
    ListBox_ImgFileName->scrollToItem(item);
  }
}

void TfrmMain::FileFinished(const TBatchFileResult& r) {
  if (r.Status != fsNotReached) {
    ++runFinished_;
    ShowProgress();
  }
  QListWidgetItem* item = ListBox_ImgFileName->item(r.Index);
  if (!item) return;
  QStyle* st = style();
  const QString outcome = PvOutcomeText(r);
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
  item->setData(PvEntryOutputRole, r.Status == fsConverted ? QString::fromStdString(r.Output) : QString());
  if (item == ListBox_ImgFileName->currentItem()) ShowDetails(item);
}

void TfrmMain::ShowDetails(QListWidgetItem* item) {
  const QString outcome = item ? item->data(Qt::UserRole).toString() : QString();
  if (outcome.isEmpty()) {
    Label_Details->clear();
    Label_Details->hide();
    return;
  }
  QString text = PvTr(PvText::DetailsSource) + " " + item->text() + "\n" + outcome;
  const QString output = item->data(PvEntryOutputRole).toString();
  if (!output.isEmpty()) text += "\n" + PvTr(PvText::DetailsOutput) + " " + output;
  Label_Details->setText(text);
  Label_Details->show();
}

void TfrmMain::ShowProgress() {
  if (runTotal_ <= 0) return;
  const int done = std::min(runFinished_, runTotal_);
  const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - runStartMs_;
  // The time left once a file has finished and the run has gone on for a moment: the
  // files left at the pace so far.
  QString text;
  if (done > 0 && done < runTotal_ && elapsed >= 2000)
    text = PvTr(PvText::ProgressTimeLeft)
               .arg(done)
               .arg(runTotal_)
               .arg(PvDurationText(elapsed * (runTotal_ - done) / done));
  else
    text = PvTr(PvText::ProgressCount).arg(done).arg(runTotal_);
  Gauge1->setFormat(text);
  TaskbarProgress(static_cast<double>(done) / runTotal_, true);
}

void TfrmMain::ShowSummary(const TBatchSummary& s) {
  if (s.Status != bsDone && s.Status != bsStopped && s.Status != bsInterrupted) return;
  for (const TBatchFileResult& r : s.Files)
    if (r.Status == fsNotReached) FileFinished(r);
  QString text = PvTr(PvText::SummaryConverted).arg(s.Converted).arg(s.Total);
  if (s.Failed) text += PvTr(PvText::SummaryFailed).arg(s.Failed);
  if (s.Truncated) text += PvTr(PvText::SummaryTruncated).arg(s.Truncated);
  if (s.Status == bsInterrupted) text += PvTr(PvText::SummaryStopped);
  const QString folder = QString::fromStdString(s.OutputFolder);
  StatusPanel_Summary->setText(text.toHtmlEscaped() + QString(" &mdash; <a href=\"%1\">%2</a>")
                                                           .arg(QUrl::fromLocalFile(folder).toString(),
                                                                PvTr(PvText::OpenOutputFolder).toHtmlEscaped()));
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
  if (endingSession_) return mrCancel;
  // A question waits for the user: the normal pointer while it is up.
  const bool busy = waitCursor_;
  SetWaitCursor(false);
  const int result = PvMessage(this, box);
  SetWaitCursor(busy);
  // Closed because the session ends: no answer (the run is stopping).
  return endingSession_ ? mrCancel : result;
}

void TfrmMain::EndSession(bool quit) {
  endingSession_ = true;
  if (running_) converter_->RequestStop();
  try {
    SaveSettings(false);
  } catch (const std::exception&) {
    // Nothing can be shown any more; the settings keep what was saved last.
  }
  // Leaves an open question's loop too; the run then ends at its next step.
  if (quit) QCoreApplication::quit();
}

void TfrmMain::Warn(const TMessageBox& box) { Ask(box); }

void TfrmMain::ShowError(const std::string& text) {
  if (endingSession_) return;
  const bool busy = waitCursor_;
  SetWaitCursor(false);
  PvShowError(this, PvTrOutcome(text));
  SetWaitCursor(busy);
}

bool TfrmMain::ShowOptions() {
  options_ = std::make_unique<TfrmOption>(iniPath_, this, this);
  options_->SetTarget(ComboBox_FileExt->currentData(Qt::UserRole).toString().toStdString());
  const bool busy = waitCursor_;
  SetWaitCursor(false);
  const bool ok = PvExecDialog(*options_) == QDialog::Accepted;
  SetWaitCursor(busy);
  // The run changes each picture as the dialog says (its OK refuses an invalid size).
  if (ok) {
    converter_->Steps = PictureSteps(options_->PictureOptions());
    converter_->Orientation = options_->OrientationRule();
    converter_->AllImages = options_->AllImages();
    converter_->Colour = options_->ColourMode();
    converter_->UserSettings = options_->FormatSettings();
  }
  return ok;
}

std::string TfrmMain::SavePath() { return options_ ? options_->SavePath().toStdString() : std::string(); }

int TfrmMain::SaveType() { return options_ ? options_->SaveType() : stAsk; }

void TfrmMain::GaugeMax(int value) {
  Gauge1->setMaximum(value);
  runTotal_ = value;
}
void TfrmMain::GaugeMin(int value) { Gauge1->setMinimum(value); }
void TfrmMain::GaugeValue(int value) { Gauge1->setValue(value); }
void TfrmMain::GaugeVisible(bool visible) {
  if (visible) {
    runFinished_ = 0;
    runStartMs_ = QDateTime::currentMSecsSinceEpoch();
    ShowProgress();
  } else {
    TaskbarProgress(0, false);
  }
  Gauge1->setVisible(visible);
}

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
  // Closing the window stops a run: the files being converted are not written.
  if (running_) converter_->RequestStop();
  try {
    SaveSettings(false);
  } catch (const std::exception& ex) {
    PvShowError(this, PvTrOutcome(ex.what()));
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

void TfrmMain::FillTargets() {
  // Item 0 means no target; then each kind of format that can be written: its description
  // as a heading that cannot be chosen, and its extensions under it.
  ComboBox_FileExt->addItem(PvTr(PvText::NoTargetItem));
  auto* model = qobject_cast<QStandardItemModel*>(ComboBox_FileExt->model());
  const TFormatKind* kind = nullptr;
  for (const TPvTarget& t : PvTargets()) {
    const QString description = QString::fromUtf8(t.Kind->Description);
    if (t.Kind != kind) {
      kind = t.Kind;
      ComboBox_FileExt->addItem(description);
      if (QStandardItem* heading = model ? model->item(ComboBox_FileExt->count() - 1) : nullptr) {
        heading->setFlags(heading->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
      }
    }
    const QString ext = QString::fromStdString(t.Extension);
    ComboBox_FileExt->addItem(ext, ext);
    ComboBox_FileExt->setItemData(ComboBox_FileExt->count() - 1, description, Qt::ToolTipRole);
  }
}
