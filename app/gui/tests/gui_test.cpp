// Drives the real windows on the offscreen platform. Every modal window goes through the
// dialog runner, which the tests replace with scripted answers taken in order.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QProcess>
#include <QSet>
#include <QSplitter>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTranslator>
#include <QCheckBox>
#include <QSpinBox>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <cstring>
#include <deque>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "dialogs.h"
#include "frmmain.h"
#include "frmoption.h"
#include "formats/formats.h"
#include "formats/lzw/lzw.h"
#include "imageio/formatrecord.h"
#include "imageio/formatsetting.h"
#include "imageio/imageio.h"
#include "imageio/imageview.h"
#include "imageio/registry.h"
#include "imageio/stream.h"
#include "preview.h"
#include "app/core/settings.h"
#include "translation.h"


namespace {

// ---- a tiny test format, ".pvt": "W H r g b r g b" = top half one colour, bottom the other.

struct TLoadSeen {
  // One record per .pvt load made on the window's thread: the file, and the gauge and cursor state
  // at that moment, so run tests can check what the window showed while each file was read.
  QString file;
  bool gaugeVisible;
  int gaugeMin, gaugeMax, gaugeValue;
  // True only when an override cursor is set and its shape is the wait cursor.
  bool waitCursor;
};
// Set by NewWindow and cleared by cleanup, so a load made between windows records nothing.
TfrmMain* g_frm = nullptr;
// Cleared by init and again by tests just before a run, so only the run's loads are counted.
std::vector<TLoadSeen> g_loads;
// Called by every load of a .pvt file (the tests press buttons from here).
std::function<void()> g_onLoad;

// Reads the whole stream as text. The first eight numbers are width, height and two RGB colours,
// and the size must be 1 to 4000 on each side. Anything else aborts the progress record; the
// tests' "not a picture" files take this path and end up marked as unreadable.
void ReadPvt(TStream& stream, TPvBitmap& image, TIOParams& params, bool, TProgressRec& progress) {
  std::string text(static_cast<size_t>(stream.Size()), '\0');
  stream.Read(text.data(), static_cast<int64_t>(text.size()));
  int w = 0, h = 0, c[6] = {};
  if (std::sscanf(text.c_str(), "%d %d %d %d %d %d %d %d", &w, &h, &c[0], &c[1], &c[2], &c[3],
                  &c[4], &c[5]) != 8 ||
      w <= 0 || h <= 0 || w > 4000 || h > 4000) {
    progress.Abort();
    return;
  }
  // Only the window's own loads are watched: with several workers the run loads on other
  // threads, which must not touch the window.
  const bool windowThread = QThread::currentThread() == QCoreApplication::instance()->thread();
  // The hook runs before the record is made, so a test can press a button (Stop, for instance) in
  // the middle of a given load.
  if (windowThread && g_onLoad) g_onLoad();
  if (windowThread && g_frm) {
    const QCursor* cur = QApplication::overrideCursor();
    // The gauge is read at the moment of the load, which shows its value while this file is being
    // read.
    g_loads.push_back({QString::fromStdString(params.FileName), g_frm->Gauge1->isVisible(),
                       g_frm->Gauge1->minimum(), g_frm->Gauge1->maximum(), g_frm->Gauge1->value(),
                       cur && cur->shape() == Qt::WaitCursor});
  }
  // Without a ninth number the depth stays 24, and without a tenth the alpha stays -1, meaning no
  // alpha channel. The %*d conversions skip the eight numbers already read.
  int bits = 24, alpha = -1;
  std::sscanf(text.c_str(), "%*d %*d %*d %*d %*d %*d %*d %*d %d %d", &bits, &alpha);
  if (alpha >= 0) {
    // A ninth and tenth number: 24 bits, and the bottom half this transparent.
    image.Allocate(w, h, pv24RGB);
    TPvBitmap* a = image.AlphaChannel();
    for (int y = 0; y < h; ++y) {
      // Colour bytes are all zero: in the alpha case only the alpha channel tells the halves
      // apart.
      std::memset(image.Scanline(y), 0, static_cast<size_t>(w) * 3);
      // For h = 64, rows 0 to 31 get alpha 255 and rows 32 to 63 the tenth number; "0 0 0 0 0 0 24
      // 0" gives a black top and a fully transparent bottom.
      std::memset(a->Scanline(y), y < h / 2 ? 255 : alpha, static_cast<size_t>(w));
    }
    return;
  }
  if (bits == 8) {
    // Palette entries 0 and 1 are the two colours; the top half uses 0.
    image.Allocate(w, h, pv8p);
    for (int i = 0; i < 2; ++i)
      image.Palette()[i] = TPvRGB{static_cast<uint8_t>(c[3 * i + 2]), static_cast<uint8_t>(c[3 * i + 1]),
                                  static_cast<uint8_t>(c[3 * i])};
    // One byte per pixel: index 0 for the top h/2 rows, index 1 below. "0 128 0 255 255 0 8" is
    // drawn green over yellow by the preview test.
    for (int y = 0; y < h; ++y) std::memset(image.Scanline(y), y < h / 2 ? 0 : 1, w);
    return;
  }
  if (bits == 1) {
    // Top half white, bottom half black.
    image.Allocate(w, h, pv1g);
    // (w + 7) / 8 bytes hold one bit per pixel, for example 150 bytes for w = 1200; the preview
    // test expects the 0xFF rows as white.
    for (int y = 0; y < h; ++y) std::memset(image.Scanline(y), y < h / 2 ? 0xFF : 0, (w + 7) / 8);
    return;
  }
  // The default 24-bit path writes each pixel's bytes in the reverse order of the numbers given;
  // the default "255 0 0 0 0 255" appears red on top and blue below.
  image.Allocate(w, h, pv24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = image.Scanline(y);
    const int* col = y < h / 2 ? c : c + 3;
    for (int x = 0; x < w; ++x) {
      row[3 * x] = static_cast<uint8_t>(col[2]);
      row[3 * x + 1] = static_cast<uint8_t>(col[1]);
      row[3 * x + 2] = static_cast<uint8_t>(col[0]);
    }
  }
}

// ---- scripted dialogs

std::deque<std::function<int(QDialog&)>> g_answers;
// Titles or message texts of dialogs that came with no scripted answer; cleanup fails the test
// when any are left.
QStringList g_unexpected;

// Answers are consumed first in, first out, so they must be queued in the order the dialogs will
// open.
void Expect(std::function<int(QDialog&)> answer) { g_answers.push_back(std::move(answer)); }

// Installed as the dialog runner in initTestCase. Each modal dialog takes the front answer. With
// none left, the dialog is recorded and rejected, so an unexpected dialog fails the test instead
// of blocking it.
int Answer(QDialog& d) {
  if (g_answers.empty()) {
    auto* box = qobject_cast<QMessageBox*>(&d);
    g_unexpected << (box ? box->text() : d.windowTitle());
    return QDialog::Rejected;
  }
  auto f = std::move(g_answers.front());
  g_answers.pop_front();
  return f(d);
}

// Matches the exact text, mnemonic included (for instance "&No"); returns nullptr when no button
// has it.
QAbstractButton* ButtonText(QMessageBox& box, const QString& text) {
  for (QAbstractButton* b : box.buttons())
    if (b->text() == text) return b;
  return nullptr;
}

// Answers a warning box after checking it; returns the text seen through *seen.
std::function<int(QDialog&)> Warning(QString* seen) {
  // A box that is not the expected one-button warning puts a "malformed box:" text in *seen, so
  // the caller's comparison fails and shows what came.
  return [seen](QDialog& d) {
    auto* box = qobject_cast<QMessageBox*>(&d);
    if (!box) return int(QDialog::Rejected);
    *seen = box->text();
    if (box->windowTitle() != "Warning" || box->icon() != QMessageBox::Warning ||
        box->buttons().size() != 1 || !ButtonText(*box, "OK"))
      *seen = "malformed box: " + box->windowTitle() + " / " + box->text();
    // Clicking OK closes the box and sets its result, which the dialog runner returns.
    ButtonText(*box, "OK")->click();
    return box->result();
  };
}

// Answers the options dialog: shows it (which restores the saved settings), lets fill
// change it, then presses OK or Cancel.
std::function<int(QDialog&)> Options(std::function<void(TfrmOption&)> fill, bool ok) {
  // Any other kind of dialog is rejected, leaving later scripted answers unused, which cleanup
  // reports.
  return [fill, ok](QDialog& d) {
    auto* opt = qobject_cast<TfrmOption*>(&d);
    if (!opt) return int(QDialog::Rejected);
    opt->show();
    if (fill) fill(*opt);
    (ok ? opt->btnOk : opt->btnCancel)->click();
    return opt->result();
  };
}

// The entries' texts, in list order.
QStringList Entries(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

// Answers the folder chooser with folder.
std::function<int(QDialog&)> ChooseFolder(const QString& folder) {
  // The parent folder is opened first and the folder selected by name inside it, as the test for a
  // folder chooser does by hand.
  return [folder](QDialog& d) {
    auto* fd = qobject_cast<QFileDialog*>(&d);
    if (!fd) return int(QDialog::Rejected);
    fd->setDirectory(QFileInfo(folder).path());
    fd->selectFile(folder);
    static_cast<QDialog*>(fd)->accept();
    return fd->result();
  };
}

// Every text a widget and its children show: captions, labels, hints, list items, titles.
QStringList ShownTexts(QWidget* top) {
  // The window title comes first. The top widget is added to its children so its own tips count
  // too. Actions are gathered per widget and again through findChildren, so a text may appear
  // twice. Empty strings are dropped at the end.
  QStringList out{top->windowTitle()};
  QList<QWidget*> widgets = top->findChildren<QWidget*>();
  widgets << top;
  for (QWidget* w : widgets) {
    out << w->toolTip() << w->statusTip();
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) out << g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w)) out << e->text();
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    for (QAction* a : w->actions()) out << a->text() << a->toolTip() << a->statusTip();
  }
  for (QAction* a : top->findChildren<QAction*>()) out << a->text() << a->toolTip() << a->statusTip();
  out.removeAll(QString());
  return out;
}

// U+3000 to U+9FFF covers CJK punctuation, kana and the unified ideographs; each text containing
// one is returned once.
QStringList WithChinese(const QStringList& texts) {
  QStringList out;
  for (const QString& t : texts)
    for (QChar c : t)
      if (c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF) {
        out << t;
        break;
      }
  return out;
}

// The texts that still hold English words once names are taken out: the format names and
// descriptions given, paths, extensions and the program's own name.
QStringList EnglishLeft(const QStringList& texts, const QStringList& names) {
  // A text counts as English when a run of three or more ASCII letters is left. Names are removed
  // as substrings in the given order, so callers sort them longest first to remove a long name
  // before a shorter one inside it.
  QStringList out;
  static const QRegularExpression word("[A-Za-z]{3,}");
  for (const QString& t : texts) {
    QString rest = t;
    rest.remove(QRegularExpression("&[a-z]+;|<[^>]*>"));  // a rich text's markup
    for (const QString& n : names)
      if (!n.isEmpty()) rest.remove(n);
    QStringList kept;
    for (const QString& token : rest.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
      if (!token.contains('/') && !token.startsWith('.') && token != "Pictavert") kept << token;
    if (word.match(kept.join(' ')).hasMatch()) out << t;
  }
  return out;
}

}  // namespace

// init gives each test fresh settings and work folders and a shown window; cleanup fails the test
// on an unexpected or unused scripted dialog, or a leftover override cursor.
class GuiTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> config_;
  std::unique_ptr<QTemporaryDir> work_;
  std::unique_ptr<TfrmMain> frm_;
  QStringList openedUrls_;
  // The desktop's launcher in these tests: records the URL, and fails when told to.
  bool urlFails_ = false;
  // A translator installed by a language test; cleanup removes it so later tests see the written
  // texts again.
  std::unique_ptr<QTranslator> english_;

  // The settings file the window is created with, inside the per-test config folder.
  QString Ini() const { return config_->filePath("pictavert/pictavert.INI"); }
  QString Work(const QString& rel) const { return work_->filePath(rel); }
  // Parent folders are created first; a failed open ends this helper only, through QVERIFY's
  // return.
  void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  // An empty array when the file cannot be opened.
  QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Writes "W H colours" in the format ReadPvt parses; the default colours give a red top and a
  // blue bottom.
  QString Pvt(const QString& rel, int w, int h, QByteArray colours = "255 0 0 0 0 255") {
    WriteFile(Work(rel), QByteArray::number(w) + " " + QByteArray::number(h) + " " + colours);
    return Work(rel);
  }
  // The old window is destroyed before the new one reads the settings file, and g_frm follows the
  // new one for ReadPvt.
  void NewWindow() {
    frm_.reset();
    frm_ = std::make_unique<TfrmMain>(Ini());
    g_frm = frm_.get();
    frm_->show();
  }
  // Closes the window the way the user does, then creates and shows a new one.
  void Restart() {
    // close() goes through the window's own closing, which saves its settings before the new
    // window reads them.
    frm_->close();
    NewWindow();
  }
  // Chooses a target by its extension; its index in the list.
  int SelectTarget(const QString& ext) {
    const int i = frm_->ComboBox_FileExt->findData(ext);
    if (i > 0) frm_->ComboBox_FileExt->setCurrentIndex(i);
    return i;
  }
  // The file the viewer last loaded, that is, what the preview shows.
  QString LoadedFile() { return QString::fromStdString(frm_->ImageView().IO().Params.FileName); }

 public slots:
  // Receives file URLs handed to QDesktopServices, so no real application is started.
  void OpenUrl(const QUrl& url) { openedUrls_ << url.toString(); }

 private slots:
  // Registers the .pvt format with ReadPvt, routes every modal dialog to Answer, and replaces the
  // program's URL opener with one that records the URL and calls the failure callback when
  // urlFails_ is set.
  void initTestCase() {
    TFormatEntry e;
    e.Id = 100;
    e.Description = "Test picture";
    e.Extensions = "PVT";
    e.ReadProc = ReadPvt;
    RegisterFormat(e);
    PvSetDialogRunner(Answer);
    QDesktopServices::setUrlHandler("file", this, "OpenUrl");
    PvSetUrlOpener([this](const QUrl& url, std::function<void()> failed) {
      openedUrls_ << url.toString();
      if (urlFails_) failed();
    });
  }

  void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }

  // XDG_CONFIG_HOME points at the fresh config folder before the window exists, so no test sees
  // another's settings.
  void init() {
    config_ = std::make_unique<QTemporaryDir>();
    work_ = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", config_->path().toUtf8());
    g_answers.clear();
    g_unexpected.clear();
    g_loads.clear();
    g_onLoad = nullptr;
    openedUrls_.clear();
    urlFails_ = false;
    NewWindow();
  }

  // The window goes first, then the translator, so no widget outlives the texts it was built with.
  void cleanup() {
    frm_.reset();
    if (english_) QCoreApplication::removeTranslator(english_.get());
    english_.reset();
    g_frm = nullptr;
    QVERIFY2(g_unexpected.isEmpty(), qPrintable("unexpected dialogs: " + g_unexpected.join(" | ")));
    QVERIFY2(g_answers.empty(), "a scripted dialog never came");
    QCOMPARE(QApplication::overrideCursor(), nullptr);
  }

  // Checks the window's design: captions, sizes, the target list's headings and entries, and the
  // buttons' texts and hints.
  void controlsCaptionsAndTargets() {
    QCOMPARE(frm_->windowTitle(), QString("Pictavert 2.12"));
    QCOMPARE(frm_->StatusPanel1->text(), QString("Pictavert 2.12"));
    QCOMPARE(frm_->StatusPanel1->width(), 185);
    QCOMPARE(frm_->Gauge1->width(), 220);
    QVERIFY(frm_->Gauge1->isHidden());
    // Item 0, then every writable target once, each format's under its description (a
    // heading that cannot be chosen); nothing that is only read.
    QComboBox* c = frm_->ComboBox_FileExt;
    QCOMPARE(c->itemText(0), QString("选择格式"));
    QStringList targets, headings;
    QString heading;
    for (int i = 1; i < c->count(); ++i) {
      const QString ext = c->itemData(i, Qt::UserRole).toString();
      const bool enabled = c->model()->index(i, 0).flags() & Qt::ItemIsEnabled;
      // A row is selectable exactly when it has an extension as data; headings have none.
      QCOMPARE(enabled, !ext.isEmpty());
      if (ext.isEmpty()) {
        heading = c->itemText(i);
        headings << heading;
        continue;
      }
      QCOMPARE(c->itemText(i), ext);
      // Each target's tooltip is the heading above it, that is, its format's description.
      QCOMPARE(c->itemData(i, Qt::ToolTipRole).toString(), heading);
      targets << ext;
    }
    QCOMPARE(targets, (QStringList{".tif", ".tiff", ".fax", ".gif", ".jpg", ".jpeg", ".jpe", ".pcx", ".bmp",
                                   ".dib", ".rle", ".ico", ".png", ".tga", ".targa", ".vda", ".icb", ".vst",
                                   ".pix", ".pxm", ".ppm", ".pgm", ".pbm", ".pnm", ".pam", ".wbmp", ".jp2",
                                   ".j2k", ".webp", ".avif", ".heic", ".jxl"}));
    QCOMPARE(headings.first(), QString("TIFF Bitmap"));
    QVERIFY(headings.contains("Wireless Bitmap"));
    QCOMPARE(headings.size(), 16);
    QCOMPARE(frm_->ComboBox_FileExt->currentIndex(), 0);
    QVERIFY(!frm_->ComboBox_FileExt->isEditable());
    QVERIFY(frm_->ListBox_ImgFileName->selectionMode() == QAbstractItemView::ExtendedSelection);
    struct {
      const char* button;
      QAction* action;
      const char* caption;
      const char* hint;
    } buttons[] = {
        {"SpeedButton3", frm_->ac_AddSingle, " 添加单张图片", "增加单张图像"},
        {"btn_Add", frm_->ac_Add, " 增加图片文件夹", " 增加文件夹中的所有图像"},
        {"btn_Del", frm_->ac_Del, " 减少图片", "减少图像"},
        {"btn_Start", frm_->ac_Start, " 转换开始", "开始转换"},
        {"SpeedButton1", frm_->ac_Help, " 帮助", "取得帮助"},
    };
    // For each button: its caption, its tooltip, and its action's status tip, which is the same
    // text as the tooltip.
    for (auto& b : buttons) {
      auto* w = frm_->findChild<QPushButton*>(b.button);
      QVERIFY2(w, b.button);
      QCOMPARE(w->text(), QString(b.caption));
      QCOMPARE(w->toolTip(), QString(b.hint));
      QCOMPARE(b.action->statusTip(), QString(b.hint));
    }
    QCOMPARE(frm_->ac_Add->text(), QString(" 增加文件夹"));
    for (const char* name : {"ListBox_ImgFileName", "ComboBox_FileExt", "ImageView1", "StatusBar1",
                             "StatusPanel_Tips", "Gauge1", "StdLabel1"})
      QVERIFY2(frm_->findChild<QWidget*>(name), name);
    QCOMPARE(frm_->findChild<QLabel*>("StdLabel1")->text(), QString("将图片转换到以下格式："));
    // Disabling an action during a run must not change the button's own caption.
    frm_->ac_Add->setEnabled(false);
    QCOMPARE(frm_->findChild<QPushButton*>("btn_Add")->text(), QString(" 增加图片文件夹"));
    QVERIFY(!frm_->findChild<QPushButton*>("btn_Add")->isEnabled());
    frm_->ac_Add->setEnabled(true);
  }

  // The LZW coders must be installed and copied into the viewer's parameter record.
  void lzwCodersReachTheViewersParameterRecord() {
    const TIOParams& p = frm_->ImageView().IO().Params;
    QVERIFY(GifLzwDecompressHook && GifLzwCompressHook && TiffLzwDecompressHook && TiffLzwCompressHook);
    QVERIFY(p.GifLzwDecompressProc == GifLzwDecompressHook);
    QVERIFY(p.GifLzwCompressProc == GifLzwCompressHook);
    QVERIFY(p.TiffLzwDecompressProc == TiffLzwDecompressHook);
    QVERIFY(p.TiffLzwCompressProc == TiffLzwCompressHook);
  }

  // Checks the open dialog's filters. On a mismatch the scripted answer accepts the dialog, so a
  // file gets added and the count check below fails.
  void openFilterListsEveryFileFirst() {
    const QStringList filters = PvNameFilters(PvText::OpenFileFilter);
    QCOMPARE(filters.size(), 14);
    QCOMPARE(filters.first(), QString("所有文件 (*)"));
    QCOMPARE(filters[1], QString("TIFF Bitmap(*.tif;*.tiff;*.fax) (*.tif *.TIF *.tiff *.TIFF *.fax *.FAX)"));
    QVERIFY(filters.last().startsWith("JPEG2000(*.jp2;*.j2k) ("));
    Expect([](QDialog& d) {
      auto* fd = qobject_cast<QFileDialog*>(&d);
      if (!fd || fd->windowTitle() != "选择文件" || fd->selectedNameFilter() != "所有文件 (*)")
        return int(QDialog::Accepted);  // would add a file and fail the test below
      return int(QDialog::Rejected);
    });
    frm_->ac_AddSingle->trigger();
    QCOMPARE(frm_->ListBox_ImgFileName->count(), 0);
  }

  // Adding one file lists it and previews it at once; adding the same file again gives a second
  // entry.
  void addOneFileAndPreviewIt() {
    const QString a = Pvt("one/a.pvt", 40, 30);
    Expect([a](QDialog& d) {
      auto* fd = qobject_cast<QFileDialog*>(&d);
      if (!fd) return int(QDialog::Rejected);
      fd->selectFile(a);
      static_cast<QDialog*>(fd)->accept();
      return fd->result();
    });
    frm_->ac_AddSingle->trigger();
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), QStringList({a}));
    QCOMPARE(LoadedFile(), a);
    QCOMPARE(frm_->ImageView().Bitmap().Width(), 40);
    // The same file again is listed again.
    Expect([a](QDialog& d) {
      auto* fd = qobject_cast<QFileDialog*>(&d);
      fd->selectFile(a);
      static_cast<QDialog*>(fd)->accept();
      return fd->result();
    });
    frm_->ac_AddSingle->trigger();
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), QStringList({a, a}));
  }

  // Only a.BMP and the read-only e.gif are listed: the .txt file, the hidden .d.jpg and the folder
  // named c.png are not. Two passes list the same pair twice.
  void addFolderListsKnownVisibleFilesOnlyAndTwice() {
    WriteFile(Work("f/a.BMP"), "x");
    WriteFile(Work("f/b.txt"), "x");
    WriteFile(Work("f/.d.jpg"), "x");
    WriteFile(Work("f/e.gif"), "x");
    // Owner read only: the file is still listed.
    QFile(Work("f/e.gif")).setPermissions(QFile::ReadOwner);
    QDir().mkpath(Work("f/c.png"));
    WriteFile(Work("f/c.png/inner.png"), "x");
    const QString folder = Work("f");
    for (int pass = 0; pass < 2; ++pass) {
      Expect([folder](QDialog& d) {
        auto* fd = qobject_cast<QFileDialog*>(&d);
        if (!fd || fd->windowTitle() != "Select folder" || fd->fileMode() != QFileDialog::Directory)
          return int(QDialog::Rejected);
        fd->setDirectory(QFileInfo(folder).path());
        fd->selectFile(folder);
        static_cast<QDialog*>(fd)->accept();
        return fd->result();
      });
      frm_->ac_Add->trigger();
    }
    const QStringList once = {Work("f/a.BMP"), Work("f/e.gif")};
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), once + once);
  }

  // An image-less folder brings a warning and adds nothing; Cancel in either chooser keeps the
  // list and the preview as they are.
  void folderWithoutImagesAndCancelledDialogsChangeNothing() {
    WriteFile(Work("empty/notes.txt"), "x");
    const QString folder = Work("empty");
    QString seen;
    Expect([folder](QDialog& d) {
      auto* fd = qobject_cast<QFileDialog*>(&d);
      fd->setDirectory(QFileInfo(folder).path());
      fd->selectFile(folder);
      static_cast<QDialog*>(fd)->accept();
      return fd->result();
    });
    Expect(Warning(&seen));
    frm_->ac_Add->trigger();
    QCOMPARE(seen, QString("Sorry,The folder you selected has no images."));
    QCOMPARE(frm_->ListBox_ImgFileName->count(), 0);

    const QString a = Pvt("a.pvt", 5, 5);
    frm_->AddPaths({a});
    for (QAction* act : {frm_->ac_Add, frm_->ac_AddSingle}) {
      Expect([](QDialog& d) {
        d.reject();
        return d.result();
      });
      act->trigger();
    }
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), QStringList({a}));
    QCOMPARE(LoadedFile(), a);
  }

  // Removing entries 1 and 4 keeps the others in order and leaves the preview on the first file.
  void removeSelectedKeepsOrderAndPreview() {
    QStringList names;
    for (int i = 1; i <= 6; ++i) names << Pvt(QString("r%1.pvt").arg(i), i, i);
    frm_->AddPaths(names);
    QCOMPARE(LoadedFile(), names[0]);
    frm_->ListBox_ImgFileName->item(1)->setSelected(true);
    frm_->ListBox_ImgFileName->item(4)->setSelected(true);
    QTest::mouseMove(frm_->ListBox_ImgFileName);
    frm_->findChild<QPushButton*>("btn_Del")->click();
    QCOMPARE(Entries(frm_->ListBox_ImgFileName),
             QStringList({names[0], names[2], names[3], names[5]}));
    QCOMPARE(LoadedFile(), names[0]);
    // Delete in the list does the same.
    frm_->ListBox_ImgFileName->clearSelection();
    frm_->ListBox_ImgFileName->item(0)->setSelected(true);
    frm_->ListBox_ImgFileName->setFocus();
    QTest::keyClick(frm_->ListBox_ImgFileName, Qt::Key_Delete);
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), QStringList({names[2], names[3], names[5]}));
  }

  // Clicking previews the first selected entry; a missing file brings an error box titled with the
  // window title and keeps its entry.
  void clickPreviewsTheFirstSelectedEntry() {
    QStringList names;
    for (int i = 1; i <= 4; ++i) names << Pvt(QString("c%1.pvt").arg(i), 10 * i, 10);
    frm_->AddPaths(names);
    QListWidget* list = frm_->ListBox_ImgFileName;
    list->clearSelection();
    list->item(2)->setSelected(true);
    // Ctrl+click on entry 1 while entry 3 is selected: both selected, entry 1 is shown.
    QRect r = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, r.center());
    QCOMPARE(list->selectedItems().size(), 2);
    QCOMPARE(LoadedFile(), names[0]);
    QCOMPARE(frm_->ImageView().Bitmap().Width(), 10);
    // A plain click on entry 4 shows it.
    r = list->visualItemRect(list->item(3));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QCOMPARE(LoadedFile(), names[3]);
    // A listed file deleted since: the error report, the entry stays.
    QFile::remove(names[1]);
    QString error;
    Expect([&error](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      error = box ? box->windowTitle() + ": " + box->text() : "?";
      d.accept();
      return d.result();
    });
    r = list->visualItemRect(list->item(1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    QVERIFY2(error.startsWith("Pictavert 2.12: Cannot open file \"" + names[1] + "\""), qPrintable(error));
    QCOMPARE(list->count(), 4);
  }

  // A dropped folder adds its image files only (b.BMP, not c.txt); a dropped file is added as it
  // is, in URL order.
  void droppedAndCommandLinePathsAreAdded() {
    const QString a = Pvt("drop/a.pvt", 3, 3);
    WriteFile(Work("drop/sub/b.BMP"), "x");
    WriteFile(Work("drop/sub/c.txt"), "x");
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(Work("drop/sub")), QUrl::fromLocalFile(a)});
    QWidget* target = frm_->ListBox_ImgFileName->viewport();
    QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frm_.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frm_.get(), &drop);
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), QStringList({Work("drop/sub/b.BMP"), a}));
    QCOMPARE(LoadedFile(), a);
    // The events do not take the mime data, so it is freed here after both have been sent.
    delete mime;
  }

  // The help URL points at an existing local page and sits in the tips panel until a status tip
  // replaces it. The help button opens it through the URL opener, and no help browser is made when
  // that succeeds.
  void hintsHelpAndTipsPanel() {
    const QString url = PvHelpUrl();
    QVERIFY2(url.startsWith("file:///") && url.endsWith("/help/index.html"), qPrintable(url));
    QVERIFY(QFileInfo(QUrl(url).toLocalFile()).isFile());
    QCOMPARE(frm_->StatusPanel_Tips->text(), url);
    auto* start = frm_->findChild<QPushButton*>("btn_Start");
    QStatusTipEvent tip(start->statusTip());
    QApplication::sendEvent(start, &tip);
    QCOMPARE(frm_->StatusPanel_Tips->text(), QString("开始转换"));
    QVERIFY(frm_->StatusPanel1->isVisible());  // the tip does not push the panels away
    frm_->findChild<QPushButton*>("SpeedButton1")->click();
    QCOMPARE(openedUrls_, QStringList({url}));
    QVERIFY(!frm_->HelpBrowser);  // the browser showed it
  }

  // 1200x900 in a 400x200 pane is shrunk to 266x200 at x = 67. The sampled points fall left of the
  // image (white) and in its top and bottom halves.
  void previewDrawsTheBitmapInPlaceShrunkOnWhite() {
    const QString tall = Pvt("big.pvt", 1200, 900, "255 0 0 0 0 255");
    frm_->AddPaths({tall});
    TPvPreview* view = frm_->ImageView1;
    view->resize(400, 200);
    TPvBitmap& bmp = frm_->ImageView().Bitmap();
    bool flipped = false, copied = false;
    QImage img = view->Wrap(flipped, copied);
    QVERIFY(!copied);
    QCOMPARE(img.size(), QSize(1200, 900));
    // The QImage reads the bitmap's own rows: its first row is the picture's top or bottom.
    const uchar* first = img.constBits();
    // The first row's address is the bitmap's own row 899 or 0, which shows that Wrap made no
    // copy.
    QVERIFY(first == (flipped ? bmp.Scanline(899) : bmp.Scanline(0)));
    QVERIFY(first == frm_->ImageView().ViewBitmap().Bits());
    QCOMPARE(view->ImageRect(), QRect(67, 0, 266, 200));
    QImage shot = view->grab().toImage();
    QCOMPARE(QColor(shot.pixel(5, 100)), QColor(Qt::white));
    QCOMPARE(QColor(shot.pixel(200, 20)), QColor(255, 0, 0));  // top half red
    QCOMPARE(QColor(shot.pixel(200, 180)), QColor(0, 0, 255));  // bottom half blue
    // Palette and bilevel images are drawn in place too, with their colours.
    struct {
      const char* colours;
      QColor top, bottom;
    } kinds[] = {
        {"0 128 0 255 255 0 8", QColor(0, 128, 0), QColor(255, 255, 0)},
        {"0 0 0 0 0 0 1", QColor(Qt::white), QColor(Qt::black)},
    };
    // The 8-bit palette and 1-bit rows go through Wrap's Indexed8 and Mono formats without a copy.
    for (auto& k : kinds) {
      frm_->AddPaths({Pvt("kind.pvt", 1200, 900, k.colours)});
      img = view->Wrap(flipped, copied);
      QVERIFY(!copied);
      QVERIFY(img.constBits() == frm_->ImageView().ViewBitmap().Bits());
      shot = view->grab().toImage();
      QCOMPARE(QColor(shot.pixel(200, 20)), k.top);
      QCOMPARE(QColor(shot.pixel(200, 180)), k.bottom);
    }
    // A small image is not enlarged.
    frm_->AddPaths({Pvt("small.pvt", 20, 10)});
    // Centred without scaling: (400 - 20) / 2 = 190 and (200 - 10) / 2 = 95.
    QCOMPARE(view->ImageRect(), QRect(190, 95, 20, 10));
  }

  // With neither a target nor files, Start shows only the target message; once a target is chosen,
  // the files message.
  void startRefusesWithoutTargetOrFiles() {
    QString seen;
    Expect(Warning(&seen));
    frm_->ac_Start->trigger();  // item 0 and an empty list: only the first message
    QCOMPARE(seen, QString("请先选择您要转换到什么格式."));
    SelectTarget(".png");
    Expect(Warning(&seen));
    frm_->ac_Start->trigger();
    QCOMPARE(seen, QString("请先选择要转换的图像."));
  }

  // Answers queue in the order the dialogs open: the options dialog, the warning raised by its
  // first OK, then the folder chooser opened by Browse.
  void optionsDialogRefusesMissingFolderAndCancelKeepsChoices() {
    frm_->AddPaths({Pvt("s.pvt", 4, 4)});
    SelectTarget(".bmp");
    const QString out = Work("out");
    QDir().mkpath(out);
    QString refused;
    bool stayedOpen = false;
    // First run: OK with the design-time text is refused, then Cancel.
    Expect([&](QDialog& d) {
      auto* opt = qobject_cast<TfrmOption*>(&d);
      opt->show();
      // Any design value that differs rejects the dialog early, leaving the warning and chooser
      // answers unused so cleanup fails the test.
      if (opt->windowTitle() != "设置" || opt->DirectoryEdit_SavePath->text() != "文件保存目录：" ||
          opt->SaveType() != 0 || opt->RadioGroup_SaveType->title() != "如果文件已经存在")
        return int(QDialog::Rejected);
      opt->btnOk->click();
      // A refused OK leaves the dialog visible with result 0, the rejected value.
      stayedOpen = opt->isVisible() && opt->result() == 0;
      // Browse, choose a folder, choose rename, then Cancel.
      opt->DirectoryEdit_SavePath->findChild<QAction*>("DirectoryEdit_SavePath_Browse")->trigger();
      opt->SetSaveType(1);
      opt->btnCancel->click();
      return opt->result();
    });
    Expect(Warning(&refused));
    Expect([out](QDialog& d) {
      auto* fd = qobject_cast<QFileDialog*>(&d);
      if (!fd || fd->fileMode() != QFileDialog::Directory) return int(QDialog::Rejected);
      fd->setDirectory(QFileInfo(out).path());
      fd->selectFile(out);
      static_cast<QDialog*>(fd)->accept();
      return fd->result();
    });
    frm_->ac_Start->trigger();
    QCOMPARE(refused, QString("请先选择文件保存路径."));
    QVERIFY(stayedOpen);
    // Cancel starts nothing: no output is written and the gauge stays hidden.
    QVERIFY(QDir(out).isEmpty());
    QVERIFY(frm_->Gauge1->isHidden());
    // The next run's dialog shows the folder and the rule chosen before Cancel.
    QString shownPath;
    int shownRule = -1;
    Expect(Options([&](TfrmOption& o) {
      shownPath = o.DirectoryEdit_SavePath->text();
      shownRule = o.SaveType();
    }, false));
    frm_->ac_Start->trigger();
    QCOMPARE(QDir::cleanPath(shownPath), QDir::cleanPath(out));
    QCOMPARE(shownRule, 1);
    QVERIFY(QDir(out).isEmpty());
  }

  // The target survives a restart; the save folder typed with blanks around it is stored and shown
  // without them.
  void targetRestoredAfterRestartAndBlanksTrimmed() {
    const int png = SelectTarget(".png");
    frm_->AddPaths({Pvt("t.pvt", 4, 4)});
    const QString out = Work("out2");
    QDir().mkpath(out);
    Expect(Options([out](TfrmOption& o) { o.DirectoryEdit_SavePath->setText("   " + out + "  \t"); },
                   false));
    frm_->ac_Start->trigger();
    Restart();
    QCOMPARE(frm_->ComboBox_FileExt->currentText(), QString(".png"));
    QCOMPARE(frm_->ComboBox_FileExt->currentIndex(), png);
    const QString ini = QString::fromUtf8(ReadFile(Ini()));
    QVERIFY2(ini.contains("[TfrmMain]\nFormVersion=0\n"), qPrintable(ini));
    // Stored as earlier versions stored it (index 5 of their list), and by its text.
    QVERIFY2(ini.contains("\nComboBox_FileExt_ItemIndex=5\n"), qPrintable(ini));
    QVERIFY(ini.contains("\nComboBox_FileExt_Text=.png\n"));
    QVERIFY(ini.contains("\nVisible=0\n"));
    // An exact match: the stored path has neither the leading blanks nor the trailing tab.
    QVERIFY(ini.contains("\nDirectoryEdit_SavePath_Text=" + out + "\n"));
    QString shown;
    frm_->AddPaths({Work("t.pvt")});
    Expect(Options([&shown](TfrmOption& o) { shown = o.DirectoryEdit_SavePath->text(); }, false));
    frm_->ac_Start->trigger();
    QCOMPARE(shown, out);
  }

  // Each damaged file (non-numeric, out of range, or a read-only target) leaves item 0 selected.
  // The first write has an explicit length of 60 so the NUL and invalid bytes are written too.
  void damagedSettingsFileKeepsDesignValues() {
    frm_.reset();
    WriteFile(Ini(), QByteArray("[TfrmMain]\nComboBox_FileExt_ItemIndex=abc\n[TfrmOption]\n"
                                "RadioGroup_SaveType_ItemIndex=7\n\xff\xfe\x00garbage", 60));
    NewWindow();
    QCOMPARE(frm_->ComboBox_FileExt->currentIndex(), 0);
    WriteFile(Ini(), "[TfrmMain]\nComboBox_FileExt_ItemIndex=99\n");
    NewWindow();
    QCOMPARE(frm_->ComboBox_FileExt->currentIndex(), 0);
    frm_.reset();
    WriteFile(Ini(), "[TfrmMain]\nComboBox_FileExt_ItemIndex=15\n");  // .cur: read, not written
    NewWindow();
    QCOMPARE(frm_->ComboBox_FileExt->currentIndex(), 0);
    // A file of an earlier version: its index names a target of the list it showed. (The
    // window saves its settings when it closes: close it before writing the file.)
    frm_.reset();
    WriteFile(Ini(), "[TfrmMain]\nComboBox_FileExt_ItemIndex=1\n");
    NewWindow();
    // Index 1 of the earlier list names .bmp, which is restored by this window's own list.
    QCOMPARE(frm_->ComboBox_FileExt->currentText(), QString(".bmp"));
    // A target that list lacks is restored by its text.
    frm_.reset();
    WriteFile(Ini(), "[TfrmMain]\nComboBox_FileExt_ItemIndex=0\nComboBox_FileExt_Text=.webp\n");
    NewWindow();
    QCOMPARE(frm_->ComboBox_FileExt->currentText(), QString(".webp"));
    SelectTarget(".gif");
    frm_->AddPaths({Pvt("d.pvt", 4, 4)});
    int rule = -1;
    QString path;
    Expect(Options([&](TfrmOption& o) {
      rule = o.SaveType();
      path = o.DirectoryEdit_SavePath->text();
    }, false));
    frm_->ac_Start->trigger();
    // The last file has no option section, so the dialog shows its design values: rule 0 and the
    // design-time path text.
    QCOMPARE(rule, 0);
    QCOMPARE(path, QString("文件保存目录："));
  }

  // An invalid size keeps the dialog open with a warning; the choices given next reach the run,
  // the written BMP, the settings file and the next dialog.
  void pictureChoicesAreAppliedAndKept() {
    frm_->AddPaths({Pvt("pic/a.pvt", 40, 30)});
    SelectTarget(".bmp");
    const QString out = Work("picout");
    QDir().mkpath(out);
    // A size that is no geometry is refused with a warning and the dialog stays open.
    QString refused;
    bool stayedOpen = false;
    Expect([&](QDialog& d) {
      auto* opt = qobject_cast<TfrmOption*>(&d);
      opt->show();
      opt->DirectoryEdit_SavePath->setText(out);
      opt->Edit_Resize->setText("half");
      opt->btnOk->click();
      stayedOpen = opt->isVisible() && opt->result() == 0;
      opt->Edit_Resize->setText(" 50% ");
      opt->ComboBox_Filter->setCurrentIndex(1);  // bicubic
      opt->ComboBox_Rotate->setCurrentIndex(1);  // 90 degrees clockwise
      opt->ComboBox_Flip->setCurrentIndex(2);    // top-bottom
      opt->ComboBox_Orient->setCurrentIndex(2);  // keep as stored
      opt->CheckBox_AllImages->setChecked(true);
      opt->ComboBox_Colour->setCurrentIndex(1);  // sRGB
      opt->btnOk->click();
      return opt->result();
    });
    Expect(Warning(&refused));
    frm_->ac_Start->trigger();
    QCOMPARE(refused, QString("尺寸无效. 请输入 宽x高、宽x、x高 或 百分比 (例如 1920x1080、50%)."));
    QVERIFY(stayedOpen);
    QVERIFY(frm_->Converter().AllImages);
    // 40x30 at 50% is 20x15, turned a quarter: 15x20 (the BMP header's width and height).
    const QByteArray bmp = ReadFile(out + "/a.bmp");
    QVERIFY(bmp.size() > 26);
    // A little-endian 32-bit value at a byte offset of the BMP file: 18 and 22 hold width and
    // height, 10 the pixel data offset, and 28 the bits per pixel.
    auto le32 = [&bmp](int at) {
      return int(uint8_t(bmp[at])) | int(uint8_t(bmp[at + 1])) << 8 | int(uint8_t(bmp[at + 2])) << 16 |
             int(uint8_t(bmp[at + 3])) << 24;
    };
    QCOMPARE(le32(18), 15);
    QCOMPARE(le32(22), 20);
    // Turned clockwise, the red top half is on the right, the blue bottom on the left.
    QCOMPARE(int(uint8_t(bmp[28])), 24);
    const int row = le32(10) + 10 * 48;  // rows of 15 pixels, padded to 48 bytes
    QCOMPARE(bmp.mid(row, 3), QByteArray("\xff\x00\x00", 3));
    QCOMPARE(bmp.mid(row + 14 * 3, 3), QByteArray("\x00\x00\xff", 3));
    // The choices are in the settings file and come back after a restart.
    Restart();
    const QString ini = QString::fromUtf8(ReadFile(Ini()));
    // Either form is accepted: the settings file may keep the text trimmed or as typed.
    QVERIFY2(ini.contains("\nEdit_Resize_Text=50%\n") || ini.contains("\nEdit_Resize_Text= 50% \n"), qPrintable(ini));
    QVERIFY(ini.contains("\nComboBox_Filter_ItemIndex=1\n"));
    QVERIFY(ini.contains("\nComboBox_Rotate_ItemIndex=1\n"));
    QVERIFY(ini.contains("\nComboBox_Flip_ItemIndex=2\n"));
    QVERIFY(ini.contains("\nComboBox_Orient_ItemIndex=2\n"));
    QVERIFY(ini.contains("\nCheckBox_AllImages_Checked=1\n"));
    QVERIFY(ini.contains("\nComboBox_Colour_ItemIndex=1\n"));
    TPictureOptions shown;
    TOrientationRule rule = orByTarget;
    bool allImages = false;
    TColourMode colour = cmKeep;
    frm_->AddPaths({Work("pic/a.pvt")});
    SelectTarget(".bmp");
    Expect(Options([&](TfrmOption& o) {
      shown = o.PictureOptions();
      rule = o.OrientationRule();
      allImages = o.AllImages();
      colour = o.ColourMode();
    }, false));
    frm_->ac_Start->trigger();
    QVERIFY(allImages);
    QCOMPARE(QString::fromStdString(shown.Resize), QString("50%"));
    QCOMPARE(int(shown.Filter), int(rfBicubic));
    QCOMPARE(shown.Rotate, 90);
    QCOMPARE(int(shown.Flip), int(pfVertical));
    QCOMPARE(int(rule), int(orKeep));
    QCOMPARE(int(colour), int(cmSrgb));
  }

  // With one worker, each load runs on the window's thread, so ReadPvt records it. Each load sees
  // the gauge visible from 1 to 2, at the file's position, with the wait cursor set. "&No" to the
  // overwrite question leaves the old file and writes a renamed copy.
  void runShowsGaugeAndAsksBeforeOverwriting() {
    frm_->Converter().Workers = 1;  // one file after the other: the preview shows each load
    QStringList names = {Pvt("in/photo.pvt", 8, 8), Pvt("in/two.pvt", 6, 6)};
    frm_->AddPaths(names);
    SelectTarget(".bmp");
    g_loads.clear();
    const QString out = Work("run");
    WriteFile(out + "/photo.bmp", "old");
    QString boxSeen, fileShown;
    Expect(Options([out](TfrmOption& o) {
      o.DirectoryEdit_SavePath->setText(out);
      o.SetSaveType(0);
    }, true));
    Expect([&](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      if (!box) return int(QDialog::Rejected);
      QAbstractButton* ok = ButtonText(*box, "OK");
      QAbstractButton* no = ButtonText(*box, "&No");
      fileShown = box->informativeText();
      boxSeen = box->windowTitle() + "|" + box->text() + "|" +
                QString::number(box->buttons().size()) + "|" +
                (box->icon() == QMessageBox::Warning ? "warning" : "other") + "|" +
                (box->defaultButton() == ok ? "default OK" : "default ?") + "|" +
                (box->escapeButton() == no ? "escape No" : "escape ?") + "|" +
                (QApplication::overrideCursor() ? "busy cursor" : "normal cursor");
      no->click();
      return box->result();
    });
    frm_->ac_Start->trigger();
    // The question box has four buttons, OK by default, No on Escape, and shows the normal cursor
    // while it waits.
    QCOMPARE(boxSeen, QString("Warning|文件已经存在，覆盖吗?|4|warning|default OK|escape No|normal cursor"));
    QCOMPARE(fileShown, out + "/photo.bmp");  // the file, beside the unchanged text
    QCOMPARE(g_loads.size(), size_t(2));
    for (int i = 0; i < 2; ++i) {
      QCOMPARE(g_loads[i].file, names[i]);
      QVERIFY(g_loads[i].gaugeVisible);
      QCOMPARE(g_loads[i].gaugeMin, 1);
      QCOMPARE(g_loads[i].gaugeMax, 2);
      QCOMPARE(g_loads[i].gaugeValue, i + 1);
      QVERIFY(g_loads[i].waitCursor);
    }
    QVERIFY(frm_->Gauge1->isHidden());
    QCOMPARE(frm_->ImageView().Bitmap().Width(), 6);  // the preview shows the last file
    QCOMPARE(ReadFile(out + "/photo.bmp"), QByteArray("old"));
    QVERIFY(QFileInfo(out + "/Rename_photo.bmp").size() > 0);
    QVERIFY(QFileInfo(out + "/two.bmp").size() > 0);
  }

  // The second file was deleted after listing: the run shows its error with the gauge hidden and
  // the cursor restored, does not load the third file, and Start is enabled again.
  void runStopsAtAFileThatCannotBeOpened() {
    frm_->Converter().Workers = 1;  // the preview's loads are watched
    QStringList names = {Pvt("e/1.pvt", 4, 4), Pvt("e/2.pvt", 5, 5), Pvt("e/3.pvt", 6, 6)};
    frm_->AddPaths(names);
    QFile::remove(names[1]);
    SelectTarget(".gif");
    g_loads.clear();
    const QString out = Work("eout");
    QDir().mkpath(out);
    QString error;
    bool gaugeHiddenAtError = false, cursorNormalAtError = false;
    Expect(Options([out](TfrmOption& o) { o.DirectoryEdit_SavePath->setText(out + "/"); }, true));
    Expect([&](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      error = box ? box->text() : "?";
      gaugeHiddenAtError = g_frm->Gauge1->isHidden();
      cursorNormalAtError = QApplication::overrideCursor() == nullptr;
      d.accept();
      return d.result();
    });
    frm_->ac_Start->trigger();
    QVERIFY2(error.startsWith("Cannot open file \"" + names[1] + "\""), qPrintable(error));
    QVERIFY(gaugeHiddenAtError);
    QVERIFY(cursorNormalAtError);
    QCOMPARE(g_loads.size(), size_t(1));  // the third file is not reached
    QCOMPARE(g_loads[0].file, names[0]);
    QVERIFY(frm_->ac_Start->isEnabled());
  }

  // Every file fails, two of them because .cur cannot be written. Each entry keeps its text and
  // gets its outcome as user data, tooltip and icon, and the summary counts 0 of 3 with 3 failed.
  void runMarksEachOutcomeAndSummarises() {
    QStringList names = {Pvt("m/good.pvt", 4, 4), Work("m/bad.pvt"), Pvt("m/third.pvt", 3, 3)};
    WriteFile(names[1], "not a picture");
    frm_->AddPaths(names);
    // ".cur": read, never written; the list does not offer it, an older one did.
    frm_->ComboBox_FileExt->addItem(".cur", ".cur");
    frm_->ComboBox_FileExt->setCurrentIndex(frm_->ComboBox_FileExt->count() - 1);
    const QString out = Work("mout");
    QDir().mkpath(out);
    Expect(Options([out](TfrmOption& o) { o.DirectoryEdit_SavePath->setText(out); }, true));
    frm_->ac_Start->trigger();
    QListWidget* list = frm_->ListBox_ImgFileName;
    QCOMPARE(Entries(list), names);  // the entries keep their text
    const QString outcomes[] = {"failed: cannot be written: .cur files can be read, not written",
                                "failed: cannot be read: damaged, or not a Test picture file",
                                "failed: cannot be written: .cur files can be read, not written"};
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(list->item(i)->data(Qt::UserRole).toString(), outcomes[i]);
      QVERIFY(list->item(i)->toolTip().startsWith(outcomes[i]));
      QVERIFY(!list->item(i)->icon().isNull());
    }
    QVERIFY(frm_->StatusPanel_Summary->isVisible());
    QVERIFY2(frm_->StatusPanel_Summary->text().startsWith("已转换 0 个，共 3 个，失败 3 个"),
             qPrintable(frm_->StatusPanel_Summary->text()));
    // The chosen entry's whole outcome shows under the list.
    QVERIFY(frm_->Label_Details->isHidden());
    list->setCurrentRow(1);
    // The details label stays hidden until an entry becomes current.
    QVERIFY(frm_->Label_Details->isVisible());
    QCOMPARE(frm_->Label_Details->text(), "文件: " + names[1] + "\n" + outcomes[1]);
    // Its link opens the output folder.
    emit frm_->StatusPanel_Summary->linkActivated(QUrl::fromLocalFile(out + "/").toString());
    // The summary's link goes through the URL opener, and the link target is the output folder's
    // URL.
    QCOMPARE(openedUrls_, QStringList{QUrl::fromLocalFile(out + "/").toString()});
    QVERIFY(frm_->StatusPanel_Summary->text().contains(QUrl::fromLocalFile(out + "/").toString()));
  }

  // "Yes to all" and "No to all" answer the overwrite question for the rest of the run.
  void overwriteQuestionAnswersForAll_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("overwritten");
    QTest::newRow("yes to all") << "Yes to all" << true;
    QTest::newRow("no to all") << "No to all" << false;
  }
  // Three outputs exist already, but only one question is scripted: the answer for all must cover
  // the other two, or Answer would record unexpected dialogs.
  void overwriteQuestionAnswersForAll() {
    QFETCH(QString, button);
    QFETCH(bool, overwritten);
    QStringList names;
    const QString out = Work("all");
    for (int i = 0; i < 3; ++i) {
      names << Pvt(QString("all-in/%1.pvt").arg(i), 4, 4);
      WriteFile(out + QString("/%1.bmp").arg(i), "old");
    }
    frm_->AddPaths(names);
    SelectTarget(".bmp");
    Expect(Options([out](TfrmOption& o) {
      o.DirectoryEdit_SavePath->setText(out);
      o.SetSaveType(0);
    }, true));
    Expect([button](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      QAbstractButton* b = box ? ButtonText(*box, button) : nullptr;
      if (!b) return int(QDialog::Rejected);
      b->click();
      return box->result();
    });
    frm_->ac_Start->trigger();  // one question for three existing outputs
    for (int i = 0; i < 3; ++i) {
      // With "No to all" each old file stays and a Rename_ copy is written beside it; with "Yes to
      // all" the old file is replaced and no copy is made.
      QCOMPARE(ReadFile(out + QString("/%1.bmp").arg(i)) == "old", !overwritten);
      QCOMPARE(QFileInfo::exists(out + QString("/Rename_%1.bmp").arg(i)), !overwritten);
    }
  }

  // A folder typed in full that does not exist is made after asking; "No" keeps the dialog.
  void optionsCreateATypedFolderAfterAsking() {
    frm_->AddPaths({Pvt("mk.pvt", 4, 4)});
    SelectTarget(".bmp");
    const QString out = Work("new/deeper");
    QString asked, shownFolder;
    bool stayedOpen = false;
    Expect([&](QDialog& d) {
      auto* opt = qobject_cast<TfrmOption*>(&d);
      opt->show();
      opt->DirectoryEdit_SavePath->setText(out);
      opt->btnOk->click();  // answered No below
      // After "&No" the dialog is still open and the folder was not created.
      stayedOpen = opt->isVisible() && opt->result() == 0 && !QFileInfo::exists(out);
      opt->btnOk->click();  // answered OK below
      return opt->result();
    });
    for (const char* answer : {"&No", "OK"})
      Expect([&asked, &shownFolder, answer](QDialog& d) {
        auto* box = qobject_cast<QMessageBox*>(&d);
        if (!box) return int(QDialog::Rejected);
        asked = box->text();
        shownFolder = box->informativeText();
        ButtonText(*box, answer)->click();
        return box->result();
      });
    frm_->ac_Start->trigger();
    QVERIFY(stayedOpen);
    QCOMPARE(asked, QString("文件夹不存在，创建吗?"));
    QCOMPARE(shownFolder, out);
    QVERIFY(QFileInfo(out + "/mk.bmp").size() > 0);
    // A name without its place is still refused with the old message.
    QString refused;
    // A relative folder is not offered for creation: it brings the old refusal.
    Expect(Options([](TfrmOption& o) { o.DirectoryEdit_SavePath->setText("relative/dir"); }, true));
    Expect(Warning(&refused));
    frm_->ac_Start->trigger();
    QCOMPARE(refused, QString("请先选择文件保存路径."));
  }

  // The skip rule is the dialog's fourth choice, kept in the settings file.
  void optionsOfferTheSkipRule() {
    const QString out = Work("skip");
    WriteFile(out + "/k.bmp", "old");
    frm_->AddPaths({Pvt("k.pvt", 4, 4)});
    SelectTarget(".bmp");
    Expect(Options([out](TfrmOption& o) {
      o.DirectoryEdit_SavePath->setText(out);
      o.SetSaveType(3);
    }, true));
    frm_->ac_Start->trigger();
    QCOMPARE(ReadFile(out + "/k.bmp"), QByteArray("old"));
    QCOMPARE(frm_->ListBox_ImgFileName->item(0)->data(Qt::UserRole).toString(),
             QString("skipped: the output exists"));
    QVERIFY(QString::fromUtf8(ReadFile(Ini())).contains("\nRadioGroup_SaveType_ItemIndex=3\n"));
    int shown = -1;
    Restart();
    frm_->AddPaths({Work("k.pvt")});
    Expect(Options([&shown](TfrmOption& o) { shown = o.SaveType(); }, false));
    frm_->ac_Start->trigger();
    QCOMPARE(shown, 3);
  }

  // The target format's settings, as its record declares them, kept in the settings file
  // and applied to the run like --set.
  void optionsShowTheTargetFormatsSettings() {
    frm_->Converter().Workers = 1;  // the run's record is the viewer's
    frm_->AddPaths({Pvt("q.pvt", 8, 8)});
    SelectTarget(".jpg");
    const QString out = Work("q-out");
    QDir().mkpath(out);
    QString title;
    Expect(Options([&](TfrmOption& o) {
      o.DirectoryEdit_SavePath->setText(out);
      title = o.GroupBox_Format->isVisible() ? o.GroupBox_Format->title() : QString();
      o.findChild<QSpinBox*>("Set_JpegQuality")->setValue(37);
      o.findChild<QCheckBox*>("Set_JpegProgressive")->setChecked(true);
    }, true));
    frm_->ac_Start->trigger();
    QCOMPARE(title, QString("格式设置: JPEG Bitmap"));
    QCOMPARE(frm_->ImageView().IO().Params.JpegQuality, 37);
    QVERIFY(frm_->ImageView().IO().Params.JpegProgressive);
    const QString ini = QString::fromUtf8(ReadFile(Ini()));
    QVERIFY2(ini.contains("\nSet_JpegQuality=37\n") && ini.contains("\nSet_JpegProgressive=yes\n"), qPrintable(ini));
    // The next dialog shows them again; a format without settings shows none.
    int shown = 0;
    Expect(Options([&shown](TfrmOption& o) { shown = o.findChild<QSpinBox*>("Set_JpegQuality")->value(); }, false));
    frm_->ac_Start->trigger();
    QCOMPARE(shown, 37);
    SelectTarget(".wbmp");
    bool hidden = false;
    Expect(Options([&hidden](TfrmOption& o) { hidden = o.GroupBox_Format->isHidden(); }, false));
    frm_->ac_Start->trigger();
    QVERIFY(hidden);
  }

  // Milliseconds become m:ss below an hour and h:mm:ss from an hour on; 42400 ms is shown as 0:42.
  void durationsAndProgress() {
    QCOMPARE(PvDurationText(0), QString("0:00"));
    QCOMPARE(PvDurationText(42400), QString("0:42"));
    QCOMPARE(PvDurationText(725000), QString("12:05"));
    QCOMPARE(PvDurationText(3723000), QString("1:02:03"));
    // The bar counts finished files of all.
    frm_->GaugeMax(5);
    frm_->GaugeVisible(true);
    QCOMPARE(frm_->Gauge1->format(), QString("0 / 5"));
    TBatchFileResult r;
    r.Status = fsConverted;
    r.Index = -1;
    frm_->FileFinished(r);
    QCOMPARE(frm_->Gauge1->format(), QString("1 / 5"));
    frm_->GaugeVisible(false);
  }

  // The load hook clicks Stop during the second load: that file is still written, the later ones
  // stay "not converted", and only 0.bmp and 1.bmp are written.
  void stopEndsTheRunAfterTheFileInProgress() {
    frm_->Converter().Workers = 1;  // the Stop button is pressed from the preview's load
    QStringList names;
    for (int i = 0; i < 4; ++i) names << Pvt(QString("s/%1.pvt").arg(i), 4, 4);
    frm_->AddPaths(names);
    SelectTarget(".bmp");
    const QString out = Work("sout");
    QDir().mkpath(out);
    Expect(Options([out](TfrmOption& o) { o.DirectoryEdit_SavePath->setText(out); }, true));
    auto* stop = frm_->findChild<QPushButton*>("btn_Stop");
    QVERIFY(stop);
    QVERIFY(stop->isHidden());
    bool shownDuringRun = false;
    int loads = 0;
    g_loads.clear();
    g_onLoad = [&] {
      if (++loads == 2) {
        shownDuringRun = stop->isVisible() && stop->isEnabled();
        stop->click();
      }
    };
    frm_->ac_Start->trigger();
    QVERIFY(shownDuringRun);
    QVERIFY(stop->isHidden());
    QCOMPARE(loads, 2);  // the file in progress was finished, no other started
    QCOMPARE(frm_->ListBox_ImgFileName->item(3)->data(Qt::UserRole).toString(), QString("not converted"));
    QVERIFY(frm_->StatusPanel_Summary->text().contains("，已停止"));
    QCOMPARE(QDir(out).entryList(QDir::Files), (QStringList{"0.bmp", "1.bmp"}));
  }

  // The same list is run with one and with four workers. Questions, marks, written files, preview
  // and summary must match; each run's output folder is replaced by "<out>" before comparing.
  void severalWorkersGiveTheOneWorkerOutcome() {
    // The window converts with one worker per processor, without a setting.
    QCOMPARE(frm_->Converter().Workers, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    QStringList names;
    for (int i = 0; i < 7; ++i)
      names << Pvt(QString("w/%1.pvt").arg(i), 4 + i, 3 + 2 * i, QByteArray::number(i * 30) + " 0 9 0 200 " + QByteArray::number(i));
    names << Pvt("w2/1.pvt", 9, 9);  // its output name is the second file's
    frm_->AddPaths(names);
    SelectTarget(".bmp");
    struct Outcome {
      QStringList asked, marks;
      std::map<QString, QByteArray> files;
      int previewWidth = 0;
      QString summary;
    };
    std::vector<Outcome> outcomes;
    for (int workers : {1, 4}) {
      frm_->Converter().Workers = workers;
      const QString out = Work(QString("wout%1").arg(workers));
      WriteFile(out + "/3.bmp", "old");
      Outcome o;
      Expect(Options([out](TfrmOption& opt) {
        opt.DirectoryEdit_SavePath->setText(out);
        opt.SetSaveType(0);  // ask
      }, true));
      // "&No" answers the question on 3.bmp, which leaves the old file and writes Rename_3.bmp; OK
      // answers the one on 1.bmp, which w2/1.pvt then overwrites.
      for (const char* press : {"&No", "OK"}) {
        Expect([&o, out, press](QDialog& d) {
          auto* box = qobject_cast<QMessageBox*>(&d);
          if (!box) return int(QDialog::Rejected);
          o.asked << box->informativeText().replace(out, "<out>");
          ButtonText(*box, press)->click();
          return box->result();
        });
      }
      frm_->ac_Start->trigger();
      for (int i = 0; i < frm_->ListBox_ImgFileName->count(); ++i)
        o.marks << frm_->ListBox_ImgFileName->item(i)->data(Qt::UserRole).toString();
      for (const QString& f : QDir(out).entryList(QDir::Files | QDir::Hidden)) o.files[f] = ReadFile(out + "/" + f);
      o.previewWidth = frm_->ImageView().Bitmap().Width();
      o.summary = frm_->StatusPanel_Summary->text().replace(QUrl::fromLocalFile(out + "/").toString(), "<out>");
      outcomes.push_back(o);
    }
    // Asked in list order: the fourth file's existing output, then the second file's name
    // taken again by the last file.
    QCOMPARE(outcomes[0].asked, (QStringList{"<out>/3.bmp", "<out>/1.bmp"}));
    QCOMPARE(outcomes[1].asked, outcomes[0].asked);
    QCOMPARE(outcomes[1].marks, outcomes[0].marks);
    QCOMPARE(outcomes[1].summary, outcomes[0].summary);
    QCOMPARE(outcomes[0].files.size(), size_t(8));  // 0..6 (3 the old one) and Rename_3
    QVERIFY(outcomes[1].files == outcomes[0].files);
    QCOMPARE(outcomes[0].files["3.bmp"], QByteArray("old"));
    QCOMPARE(outcomes[0].previewWidth, 9);  // the last file
    QCOMPARE(outcomes[1].previewWidth, 9);
    QVERIFY(frm_->Gauge1->isHidden());
  }

  // 64x64 is not enlarged in a 200x200 pane, so the image sits at (68, 68). Sampling every 4
  // pixels crosses the 8-pixel cells, so a fully transparent row shows exactly the two checker
  // colours.
  void previewShowsTransparencyOverACheckerboard() {
    frm_->AddPaths({Pvt("alpha.pvt", 64, 64, "0 0 0 0 0 0 24 0")});
    TPvPreview* view = frm_->ImageView1;
    view->resize(200, 200);
    const QRect r = view->ImageRect();
    QImage shot = view->grab().toImage();
    // Top half opaque black; bottom half fully transparent: light and grey cells.
    QCOMPARE(QColor(shot.pixel(r.left() + 10, r.top() + 10)), QColor(Qt::black));
    QSet<QRgb> cells;
    for (int x = r.left(); x < r.right(); x += 4) cells << shot.pixel(x, r.bottom() - 2);
    QCOMPARE(cells, (QSet<QRgb>{qRgb(255, 255, 255), qRgb(204, 204, 204)}));
  }

  // Chinese as written, or the English translation: every caption, hint, message and the
  // help page follow.
  void bothLanguagesReachTheWindow_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("expected");  // add-folder button, hint, label, item 0,
                                                // subfolders, warning, options title, rule 1,
                                                // OK, help page
    QTest::newRow("Chinese") << false
        << QStringList{" 增加图片文件夹", " 增加文件夹中的所有图像", "将图片转换到以下格式：", "选择格式",
                       "包括子文件夹", "请先选择您要转换到什么格式.", "设置", "改名", "确定", "/help/index.html"};
    QTest::newRow("English") << true
        << QStringList{" Add an image folder", " Add all the images of a folder",
                       "Convert the images to this format:", "Choose a format", "Include subfolders",
                       "Please choose the format to convert to first.", "Settings", "Rename", "OK",
                       "/help/index.en.html"};
  }

  // The translator is installed before NewWindow, since the texts are set when the window is
  // built.
  void bothLanguagesReachTheWindow() {
    QFETCH(bool, english);
    QFETCH(QStringList, expected);
    if (english) {
      english_ = std::make_unique<QTranslator>();
      QVERIFY2(english_->load("pictavert_en", PvTranslationsDir()), qPrintable(PvTranslationsDir()));
      QCoreApplication::installTranslator(english_.get());
      NewWindow();
    }
    auto* add = frm_->findChild<QPushButton*>("btn_Add");
    QStringList seen{add->text(), add->toolTip(), frm_->findChild<QLabel*>("StdLabel1")->text(),
                     frm_->ComboBox_FileExt->itemText(0), frm_->CheckBox_Subfolders->text()};
    QString warning;
    Expect(Warning(&warning));
    // With no target chosen, Start gives the first warning; the options dialog only comes once a
    // target and a file are set.
    frm_->ac_Start->trigger();
    seen << warning;
    // The options dialog, reached by a run that has a target and a file.
    QStringList dialogTexts;
    Expect(Options([&seen, &dialogTexts](TfrmOption& o) {
      seen << o.windowTitle() << o.findChild<QRadioButton*>("RadioGroup_SaveType_Item1")->text()
           << o.btnOk->text();
      dialogTexts = ShownTexts(&o);
    }, false));
    SelectTarget(".png");
    frm_->AddPaths({Pvt("lang.pvt", 4, 4)});
    frm_->ac_Start->trigger();
    const QString help = PvHelpUrl();
    seen << help.mid(help.lastIndexOf("/help/"));
    QCOMPARE(seen, expected);
    if (english) {
      // In English, nothing in the window, the dialog or the open filters may hold CJK characters.
      const QStringList left = WithChinese(ShownTexts(frm_.get()) + dialogTexts);
      QVERIFY2(left.isEmpty(), qPrintable(left.join(" | ")));
      QVERIFY(!WithChinese(PvNameFilters(PvTr(PvText::OpenFileFilter))).size());
    }
  }

  // Which language the program picks: the first of LANGUAGE, else the locale (LANG), as Qt
  // reads them. Each row starts this test program again with that environment.
  void languageFollowsTheEnvironment_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expect");
    QTest::newRow("LANG Chinese") << "" << "zh_CN.UTF-8" << "zh";
    QTest::newRow("LANG English") << "" << "en_US.UTF-8" << "en";
    QTest::newRow("LANG German") << "" << "de_DE.UTF-8" << "en";
    QTest::newRow("LANG C") << "" << "C" << "en";
    QTest::newRow("LANGUAGE Chinese first") << "zh_TW:en" << "en_US.UTF-8" << "zh";
    QTest::newRow("LANGUAGE German first") << "de:zh_CN" << "zh_CN.UTF-8" << "en";
  }

  // The Chinese window shows no English text of its own: the captions written in English,
  // the outcome of each file, the summary, the questions and Qt's own buttons are translated.
  void chineseWindowHasNoEnglishText() {
    english_ = std::make_unique<QTranslator>();
    QVERIFY(english_->load("pictavert_zh_CN", PvTranslationsDir()));
    QCoreApplication::installTranslator(english_.get());
    QTranslator qt;
    if (qt.load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(&qt);
    NewWindow();
    QStringList names{"Test picture", "Lanczos", "sRGB"};
    // Names stay as they are: the formats' descriptions, the settings' --set names and values.
    for (const TPvTarget& t : PvTargets()) names << t.Kind->Description << t.Format->Name;
    for (const TFormatSetting* f : PvSettings()) {
      names << f->Name;
      for (const TSettingChoice& c : f->Choices) names << c.Name;
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    const QString out = Work("zh-out");
    WriteFile(out + "/good.bmp", "old");
    WriteFile(Work("zh/bad.pvt"), "not a picture");
    // A reason of a real reader, with a part of its own.
    WriteFile(Work("zh/odd.pam"), QByteArray("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE Q\nENDHDR\n\0", 58));
    names << "PAM";
    frm_->AddPaths({Pvt("zh/good.pvt", 4, 4), Work("zh/bad.pvt"), Work("zh/odd.pam")});
    SelectTarget(".bmp");
    QStringList seen;
    Expect(Options([out, &seen](TfrmOption& o) {
      o.DirectoryEdit_SavePath->setText(out);
      o.SetSaveType(0);
      seen << ShownTexts(&o);
    }, true));
    Expect([&seen](QDialog& d) {
      auto* box = qobject_cast<QMessageBox*>(&d);
      if (!box) return int(QDialog::Rejected);
      seen << box->windowTitle() << box->text();
      for (QAbstractButton* b : box->buttons()) seen << b->text();
      // The first button answers the overwrite question for good.file; its texts are checked for
      // English too.
      box->buttons().first()->click();
      return box->result();
    });
    frm_->ac_Start->trigger();
    seen << ShownTexts(frm_.get()) << QTextDocumentFragment::fromHtml(frm_->StatusPanel_Summary->text()).toPlainText();
    for (int i = 0; i < frm_->ListBox_ImgFileName->count(); ++i)
      seen << frm_->ListBox_ImgFileName->item(i)->data(Qt::UserRole).toString();
    frm_->ListBox_ImgFileName->setCurrentRow(1);
    seen << frm_->Label_Details->text();
    const QStringList left = EnglishLeft(seen, names);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(" | ")));
    QVERIFY2(seen.contains("文件已经存在，覆盖吗?") && seen.contains("全部是"), qPrintable(seen.join(" | ")));
    QVERIFY2(seen.join(" | ").contains("失败：无法读取：不支持元组类型为 Q 的 PAM 文件"), qPrintable(seen.join(" | ")));
    QCoreApplication::removeTranslator(&qt);
  }

  // A reason with parts of its own is translated through its pattern; its parts in turn
  // when they are texts themselves, paths never.
  void outcomePatternsAreTranslated() {
    english_ = std::make_unique<QTranslator>();
    QVERIFY(english_->load("pictavert_zh_CN", PvTranslationsDir()));
    QCoreApplication::installTranslator(english_.get());
    QCOMPARE(PvTrOutcome("damaged, or not a TIFF Bitmap file"), QString("文件已损坏，或不是 TIFF Bitmap 文件"));
    QCOMPARE(PvTrOutcome("image 1 of 3"), QString("第 1 幅，共 3 幅"));
    QCOMPARE(PvTrOutcome("the file ends before its header"), QString("文件在文件头之前就结束了"));
    QCOMPARE(PvTrOutcome("something new"), QString("something new"));
    // The more specific pattern first, the parts translated, a part's own "%2" kept.
    QCOMPARE(PvTrOutcome("a .pcx file cannot hold a picture of more than 65536 pixels a side"),
             QString(".pcx 文件无法保存边长超过 65536 像素的图像"));
    QCOMPARE(PvTrOutcome("image 3: the picture is empty"), QString("图像 3：图像为空"));
    QCOMPARE(PvTrOutcome("image 0 could not be read: damaged, or not a Windows Icon file"),
             QString("无法读取图像 0：文件已损坏，或不是 Windows Icon 文件"));
    QCOMPARE(PvTrOutcome("compression 34892 compression is not supported"), QString("不支持压缩方式 34892"));
    QCOMPARE(PvTrOutcome("old-style JPEG data is corrupt"), QString("旧式 JPEG 数据已损坏"));
    QCOMPARE(PvTrOutcome("Cannot open file \"/tmp/a %2; image 1 of 3\". Permission denied"),
             QString("无法打开文件“/tmp/a %2; image 1 of 3”。权限不够"));
    // A file's notes, each on its own.
    TBatchFileResult r;
    r.Status = fsConverted;
    r.Note = "holds a Portable Network Graphics image, read as Portable Network Graphics; image 2 of 5";
    QCOMPARE(PvOutcomeText(r), QString("已转换 (包含 Portable Network Graphics 图像，按 Portable Network "
                                       "Graphics 读取；第 2 幅，共 5 幅)"));
  }

  // Every reason and note the readers, the writers and the run give, in Chinese: the whole
  // texts and a sample of each pattern, and every whole reason written in the sources.
  void everyReasonHasAChineseText() {
    english_ = std::make_unique<QTranslator>();
    QVERIFY(english_->load("pictavert_zh_CN", PvTranslationsDir()));
    QCoreApplication::installTranslator(english_.get());
    QStringList texts = {
        "no image format has the extension .xyz",
        "the file holds a Portable Network Graphics image, not the JPEG Bitmap its extension names",
        "this program cannot read .pdf files yet", "this program cannot write .pdf files yet",
        ".cur files can be read, not written", "the .png writer could not write this image",
        "no writer of several images has the extension .bmp",
        "a named pipe (FIFO), not an image file: skipped without opening it",
        "a folder, not an image file: skipped without opening it",
        "a socket, not an image file: skipped without opening it",
        "a device, not an image file: skipped without opening it",
        "not a regular file, not an image file: skipped without opening it",
        "image 4 could not be read: the image data ends early", "image 2 is empty",
        "image 1: the frames of a WebP animation must all have the size of the first",
        "12 images, one file each", "3 of 12 images written", "12 images", "no image 7 in the file",
        "the resized picture (70000x90000) is too large", "resize to 50% failed",
        "a GIF file cannot hold a picture of more than 65535 pixels a side",
        "a Targa file cannot hold a picture of more than 65535 pixels a side",
        "a TIFF file cannot hold more than 4 GiB",
        "the JPEG stream inside this BMP file cannot be read",
        "BMP files with 7 bits per pixel and compression 9 are not supported",
        "not a PBM, PGM, PPM or PAM file (magic P9)",
        "PAM files of depth 5 without a tuple type are not supported",
        "PAM files of the tuple type CMYK are not supported", "the PAM tuple type RGB needs a depth of 3",
        "no directory 4", "CCITT modified Huffman compression is not supported",
        "CCITT RLE (word-aligned) compression is not supported", "NeXT 2-bit RLE compression is not supported",
        "SGI LogLuv 24-bit compression is not supported", "LZW data is corrupt", "uncompressed data is corrupt",
        "predictor 2 on 4-bit samples is not supported", "24-bit samples are not supported",
        "photometric interpretation 32844 is not supported",
        "Cannot create file \"/out/a.png\". No space left on device",
        "Cannot open file \"/in/a.png\". No such file or directory",
        "Cannot write the temporary file. Input/output error",
        "Cannot read the temporary file. It is shorter than the image.",
        "damaged colour profile ignored", "the source's images cannot be chosen one by one", "error",
        "BmpCompression=RLE packs only 4- and 8-bit pictures: written uncompressed",
        // The AVIF codec's own reasons.
        "BMFF parsing failed", "Truncated data", "Invalid ftyp", "Decoding of color planes failed",
    };
    // The whole reasons the sources give: a literal handed to a refusal, a failure or an
    // error, or put in a reason or note.
    QDir root = QFileInfo(PV_HELP_SOURCE).dir();
    // The sources are looked up three folders above the help source's folder.
    QVERIFY(root.cd("../../.."));
    // Captures a literal with no quote or backslash, passed to one of these calls or assigned to a
    // reason, note or error field, and followed by ";" or ")".
    static const QRegularExpression given(
        "(?:Refuse\\(|Fail\\(reason, \\w+, |fail\\(\\w+, |EPvError\\(|EInvalidGraphic\\(|"
        "\\b(?:FailReason|[Rr]eason_?|[Nn]ote|Errors) = )\"([^\"\\\\]+)\"\\s*[;)]");
    int found = 0;
    for (const char* folder : {"formats", "imageio", "colour", "app/core"}) {
      QDirIterator it(root.filePath(folder), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith("_test.cpp")) continue;
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString code = QString::fromUtf8(f.readAll());
        for (QRegularExpressionMatchIterator m = given.globalMatch(code); m.hasNext(); ++found)
          texts << m.next().captured(1);
      }
    }
    // A low count means the scan did not reach the sources.
    QVERIFY2(found > 40, qPrintable(QString::number(found)));
    // Names stay: the formats' descriptions, the fields of the files, the codings.
    QStringList names{"BitsPerSample", "SamplesPerPixel", "PlanarConfiguration", "ColorMap", "TileOffsets",
                      "StripOffsets", "JPEGInterchangeFormat", "BmpCompression=RLE", "YCbCr", "CMYK", "RGBA",
                      "RGB", "JPEG", "WebP", "TIFF", "BMP", "PNG", "GIF", "PBM", "PGM", "PPM", "PAM", "LZW",
                      "CCITT", "NeXT", "SGI LogLuv", "RLE", "FIFO", "GiB", "Windows", "Targa",
                      "Location=pvPlatformBitmap", "pv32f", "BMFF", "ftyp"};
    for (const TPvTarget& t : PvTargets()) names << t.Kind->Description;
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QStringList shown, same;
    for (const QString& t : texts) {
      const QString zh = PvTrOutcome(t.toStdString());
      if (zh == t) same << t;
      shown << zh;
    }
    QVERIFY2(same.isEmpty(), qPrintable(same.join(" | ")));
    const QStringList left = EnglishLeft(shown, names);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(" | ")));
  }

  // The parent starts this test program again for each row, naming only this test. The child sees
  // PV_EXPECT_LANGUAGE, installs the program's own translation and checks the Start caption.
  void languageFollowsTheEnvironment() {
    const QString childExpects = qEnvironmentVariable("PV_EXPECT_LANGUAGE");
    if (!childExpects.isEmpty()) {
      // The started copy: the program's own choice, from its environment.
      PvInstallTranslation();
      NewWindow();
      QCOMPARE(frm_->findChild<QPushButton*>("btn_Start")->text(),
               QString(childExpects == "zh" ? " 转换开始" : " Start converting"));
      return;
    }
    QFETCH(QString, language);
    QFETCH(QString, lang);
    QFETCH(QString, expect);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL and LC_MESSAGES are removed too, so only the row's LANGUAGE and LANG decide.
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) env.remove(v);
    if (!language.isEmpty()) env.insert("LANGUAGE", language);
    env.insert("LANG", lang);
    env.insert("PV_EXPECT_LANGUAGE", expect);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"languageFollowsTheEnvironment"});
    // Two minutes at most; on failure the child's merged output is the message.
    QVERIFY(child.waitForFinished(120000));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAll().constData());
  }

  // When the URL opener reports failure, the window shows the page in its own browser; asking
  // again reuses that one QTextBrowser.
  void helpShowsThePageItselfWhenNoBrowserOpensIt() {
    urlFails_ = true;
    frm_->ac_Help->trigger();
    const QString url = PvHelpUrl();
    QCOMPARE(openedUrls_, QStringList({url}));
    QVERIFY(frm_->HelpBrowser && frm_->HelpBrowser->isVisible());
    QCOMPARE(frm_->HelpBrowser->source().toString(), url);
    QVERIFY(frm_->HelpBrowser->toPlainText().contains("Pictavert 2.12"));
    // Asked again, the same window shows it again.
    frm_->HelpBrowser->window()->hide();
    frm_->ac_Help->trigger();
    QVERIFY(frm_->HelpBrowser->isVisible());
    QCOMPARE(frm_->findChildren<QTextBrowser*>().size(), 1);
  }

  // Unchecked, only the folder's own files a and z are listed; checked, the files of sub and
  // sub/deeper are listed too. The box's state survives a restart.
  void subfoldersComeWithTheCheckBoxWhichIsRemembered() {
    const QStringList files = {Pvt("tree/a.pvt", 2, 2), Pvt("tree/sub/b.pvt", 2, 2),
                               Pvt("tree/sub/deeper/c.pvt", 2, 2), Pvt("tree/z.pvt", 2, 2)};
    QVERIFY(!frm_->CheckBox_Subfolders->isChecked());
    Expect(ChooseFolder(Work("tree")));
    frm_->ac_Add->trigger();
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), QStringList({files[0], files[3]}));
    frm_->CheckBox_Subfolders->setChecked(true);
    Restart();
    QVERIFY(frm_->CheckBox_Subfolders->isChecked());
    Expect(ChooseFolder(Work("tree")));
    frm_->ac_Add->trigger();
    QCOMPARE(Entries(frm_->ListBox_ImgFileName), files);
  }

  // Place and size are stored as "x,y,w,h"; a stored place on no screen is moved back onto the
  // screen with its size kept.
  void placeSizeAndSplitterAreKept() {
    const QRect place(30, 20, 640, 480);
    frm_->setGeometry(place);
    const QList<int> before = frm_->Splitter->sizes();
    frm_->Splitter->setSizes({1000, 1});  // the preview down to its smallest
    const QList<int> sizes = frm_->Splitter->sizes();
    QVERIFY(sizes != before);
    Restart();
    QCOMPARE(frm_->geometry(), place);
    QCOMPARE(frm_->Splitter->sizes(), sizes);
    // A place on no screen any more (a monitor gone): back on the screen, same size.
    frm_.reset();
    TPvIniFile ini(Ini().toStdString());
    QVERIFY(ini.Load());
    QCOMPARE(QString::fromStdString(ini.ReadString("TfrmMain", "Window_Geometry", "")), QString("30,20,640,480"));
    ini.WriteString("TfrmMain", "Window_Geometry", "-9000,-9000,640,480");
    ini.Save();
    NewWindow();
    QCOMPARE(frm_->geometry().size(), place.size());
    QVERIFY(frm_->screen()->availableGeometry().intersects(frm_->geometry()));
  }

  // The info role holds the file size, followed by "  W × H" once the file has been read. The
  // first file is previewed on adding; the unreadable 13-byte file keeps its size only.
  void listShowsSizeAndDimensionsOnceKnown() {
    const QString a = Pvt("i/a.pvt", 30, 20), b = Pvt("i/b.pvt", 7, 9);
    WriteFile(Work("i/bad.pvt"), "not a picture");
    frm_->AddPaths({a, b, Work("i/bad.pvt")});
    QListWidget* list = frm_->ListBox_ImgFileName;
    auto info = [list](int i) { return list->item(i)->data(PvEntryInfoRole).toString(); };
    auto size = [](const QString& f) {
      return QLocale().formattedDataSize(QFileInfo(f).size(), 1, QLocale::DataSizeTraditionalFormat);
    };
    QCOMPARE(info(0), size(a) + QString::fromUtf8("  30 × 20"));  // previewed on adding
    QCOMPARE(info(1), size(b));                                    // not read yet
    list->setCurrentRow(1);
    frm_->ListBox_ImgFileNameListBoxClick();
    QCOMPARE(info(1), size(b) + QString::fromUtf8("  7 × 9"));
    list->setCurrentRow(2);
    frm_->ListBox_ImgFileNameListBoxClick();
    QCOMPARE(info(2), QLocale().formattedDataSize(13, 1, QLocale::DataSizeTraditionalFormat));
    QCOMPARE(Entries(list), QStringList({a, b, Work("i/bad.pvt")}));
    QVERIFY(!list->grab().isNull());  // the entries paint with their details
  }

  // The number of visible rows stays between 5 and 16, and at font height plus 4 per row they fit
  // the screen's height.
  void targetListFitsTheScreen() {
    QComboBox* c = frm_->ComboBox_FileExt;
    QVERIFY(c->maxVisibleItems() >= 5 && c->maxVisibleItems() <= 16);
    const int row = c->fontMetrics().height() + 4;
    QVERIFY(c->maxVisibleItems() * row <= frm_->screen()->availableGeometry().height());
  }
};

// Formats are registered before QApplication exists. qExec gets the arguments, so a test name
// given on the command line runs only that test, as the language test's child does.
int main(int argc, char** argv) {
  PvInstallFormats();
  QApplication app(argc, argv);
  GuiTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "gui_test.moc"
