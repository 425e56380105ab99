/*
 * The options dialog of a conversion run. The constructor builds the output-folder field, the
 * when-exists radio group, the picture-change rows and a hidden format-settings group, and
 * registers each control with a form storage under the key the settings file uses. showEvent
 * restores those keys on each shown-by-code appearance, done saves them on both OK and Cancel, and
 * the destructor saves only when nothing was saved since the last show. SetTarget, called before
 * showing, adds and registers one widget per setting of the target's format; FormatSettings later
 * turns the changed ones into a function applied to each file's parameter record.
 */
#include "frmoption.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "dialogs.h"
#include "frmmain.h"
#include "imageio/formatrecord.h"
#include "imageio/formatsetting.h"
#include "translation.h"

TfrmOption::TfrmOption(const QString& iniPath, QWidget* parent, QWidget* messageParent)
    : QDialog(parent), messageParent_(messageParent ? messageParent : parent) {
  setObjectName("frmOption");
  setWindowTitle(PvTr(PvText::OptionsCaption));
  // No caption-bar buttons: the dialog closes through its own buttons (or Escape).
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

  auto* label = new QLabel(PvTr(PvText::SavePathLabel), this);
  label->setObjectName("StdLabel1");

  DirectoryEdit_SavePath = new QLineEdit(PvTr(PvText::SavePathInitialText), this);
  DirectoryEdit_SavePath->setObjectName("DirectoryEdit_SavePath");
  DirectoryEdit_SavePath->setMinimumWidth(360);
  // The folder icon sits inside the field's trailing end and opens the folder chooser.
  QAction* browse = DirectoryEdit_SavePath->addAction(
      style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
  browse->setObjectName("DirectoryEdit_SavePath_Browse");
  browse->setToolTip(PvTr(PvText::SelectFolderTitle));
  connect(browse, &QAction::triggered, this, &TfrmOption::BrowseClick);
  label->setBuddy(DirectoryEdit_SavePath);

  RadioGroup_SaveType = new QGroupBox(PvTr(PvText::SaveTypeCaption), this);
  RadioGroup_SaveType->setObjectName("RadioGroup_SaveType");
  saveTypeGroup_ = new QButtonGroup(this);
  auto* columns = new QHBoxLayout(RadioGroup_SaveType);
  // Each button's id in the group is its index, so checkedId in SaveType and button() in
  // SetSaveType both speak in item indices.
  for (int i = 0; i < PvText::SaveTypeCount; ++i) {
    auto* b = new QRadioButton(PvTr(PvText::SaveTypeItems[i]), RadioGroup_SaveType);
    b->setObjectName(QString("RadioGroup_SaveType_Item%1").arg(i));
    saveTypeGroup_->addButton(b, i);
    columns->addWidget(b, 1);
  }
  // Starts on the first item; a stored index replaces it when showEvent restores.
  SetSaveType(0);

  // Picture changes: the items' order is the one the settings file stores.
  GroupBox_Picture = new QGroupBox(PvTr(PvText::PictureCaption), this);
  GroupBox_Picture->setObjectName("GroupBox_Picture");
  auto* form = new QFormLayout(GroupBox_Picture);
  Edit_Resize = new QLineEdit(GroupBox_Picture);
  Edit_Resize->setObjectName("Edit_Resize");
  Edit_Resize->setPlaceholderText(PvTr(PvText::ResizeHint));
  form->addRow(PvTr(PvText::ResizeLabel), Edit_Resize);
  // Makes one combo in the picture group with its translated items; the counts passed below are
  // the ranges PictureOptions clamps each index to.
  auto combo = [this, form](const char* name, const char* caption, const char* const* items, int count) {
    auto* c = new QComboBox(GroupBox_Picture);
    c->setObjectName(name);
    for (int i = 0; i < count; ++i) c->addItem(PvTr(items[i]));
    form->addRow(PvTr(caption), c);
    return c;
  };
  ComboBox_Filter = combo("ComboBox_Filter", PvText::FilterLabel, PvText::FilterItems, 4);
  ComboBox_Rotate = combo("ComboBox_Rotate", PvText::RotateLabel, PvText::RotateItems, 4);
  ComboBox_Flip = combo("ComboBox_Flip", PvText::FlipLabel, PvText::FlipItems, 3);
  ComboBox_Orient = combo("ComboBox_Orient", PvText::OrientLabel, PvText::OrientItems, 3);
  CheckBox_AllImages = new QCheckBox(PvTr(PvText::AllImagesLabel), GroupBox_Picture);
  CheckBox_AllImages->setObjectName("CheckBox_AllImages");
  form->addRow(CheckBox_AllImages);
  ComboBox_Colour = combo("ComboBox_Colour", PvText::ColourLabel, PvText::ColourItems, 2);

  btnOk = new QPushButton(PvTr(PvText::OptionsOkButton), this);
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  connect(btnOk, &QPushButton::clicked, this, &TfrmOption::btnOkClick);
  btnCancel = new QPushButton(PvTr(PvText::OptionsCancelButton), this);
  btnCancel->setObjectName("btnCancel");
  // Cancel goes straight to reject, which still passes through done and so still saves.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(DirectoryEdit_SavePath);
  layout->addWidget(RadioGroup_SaveType);
  layout->addWidget(GroupBox_Picture);
  GroupBox_Format = new QGroupBox(this);
  GroupBox_Format->setObjectName("GroupBox_Format");
  // Stays hidden unless SetTarget finds settings for the target format.
  GroupBox_Format->hide();
  layout->addWidget(GroupBox_Format);
  layout->addLayout(buttons);

  storage_ = std::make_unique<TPvFormStorage>(iniPath.toStdString(), "TfrmOption");
  storage_->AddText(
      "DirectoryEdit_SavePath_Text", [this] { return DirectoryEdit_SavePath->text().toStdString(); },
      [this](const std::string& t) { DirectoryEdit_SavePath->setText(QString::fromStdString(t)); });
  storage_->AddInteger(
      "RadioGroup_SaveType_ItemIndex", [this] { return SaveType(); },
      // An index outside the items (a damaged file) falls back to asking.
      [this](int32_t v) { SetSaveType(v >= 0 && v < PvText::SaveTypeCount ? v : 0); });
  storage_->AddText(
      "Edit_Resize_Text", [this] { return Edit_Resize->text().toStdString(); },
      [this](const std::string& t) { Edit_Resize->setText(QString::fromStdString(t)); });
  // Each combo's key is its object name plus "_ItemIndex", e.g. "ComboBox_Filter_ItemIndex".
  for (QComboBox* c : {ComboBox_Filter, ComboBox_Rotate, ComboBox_Flip, ComboBox_Orient, ComboBox_Colour})
    storage_->AddInteger(
        c->objectName().toStdString() + "_ItemIndex", [c] { return c->currentIndex(); },
        // An index outside the list (a damaged file) falls back to the first item.
        [c](int32_t v) { c->setCurrentIndex(v >= 0 && v < c->count() ? v : 0); });
  storage_->AddInteger(
      "CheckBox_AllImages_Checked", [this] { return CheckBox_AllImages->isChecked() ? 1 : 0; },
      [this](int32_t v) { CheckBox_AllImages->setChecked(v == 1); });
}

TfrmOption::~TfrmOption() {
  // saved_ is false only when no save happened since construction or the last show, e.g. a dialog
  // destroyed without done; that save records it as visible.
  if (!saved_) {
    try {
      SaveSettings(true);
    } catch (const std::exception&) {
      // Nothing left to report to while the window is going away.
    }
  }
}

QString TfrmOption::SavePath() const { return DirectoryEdit_SavePath->text().trimmed(); }

int TfrmOption::SaveType() const { return saveTypeGroup_->checkedId(); }

bool TfrmOption::AllImages() const { return CheckBox_AllImages->isChecked(); }

// An index with no button (such as -1) clears every button: an exclusive group will not uncheck
// its checked button, so exclusivity is lifted while clearing, and SaveType then returns -1.
void TfrmOption::SetSaveType(int index) {
  if (QAbstractButton* b = saveTypeGroup_->button(index)) {
    b->setChecked(true);
    return;
  }
  saveTypeGroup_->setExclusive(false);
  for (QAbstractButton* b : saveTypeGroup_->buttons()) b->setChecked(false);
  saveTypeGroup_->setExclusive(true);
}

TPictureOptions TfrmOption::PictureOptions() const {
  // Item order: lanczos, bicubic, bilinear, box; none, 90, 180, 270; none, h, v.
  static const TPvResampleFilter kFilters[] = {rfLanczos3, rfBicubic, rfFastLinear, rfBox};
  TPictureOptions o;
  o.Resize = Edit_Resize->text().trimmed().toStdString();
  // The clamp turns an empty combo's -1 into 0; index 2 gives rfFastLinear.
  o.Filter = kFilters[std::clamp(ComboBox_Filter->currentIndex(), 0, 3)];
  // Index 3 gives 90 * 3 = 270 degrees.
  o.Rotate = 90 * std::clamp(ComboBox_Rotate->currentIndex(), 0, 3);
  o.Flip = static_cast<TPictureFlip>(std::clamp(ComboBox_Flip->currentIndex(), 0, 2));
  return o;
}

TOrientationRule TfrmOption::OrientationRule() const {
  // Item order: by target, always upright, keep.
  return static_cast<TOrientationRule>(std::clamp(ComboBox_Orient->currentIndex(), 0, 2));
}

TColourMode TfrmOption::ColourMode() const {
  // Item order: keep, srgb.
  return ComboBox_Colour->currentIndex() == 1 ? cmSrgb : cmKeep;
}

namespace {
// A setting's value shown in its widget, and read back.
double WidgetValue(const TFormatSetting& f, const QWidget* w) {
  // Each cast assumes w is the widget SetTarget made for this same setting; a choice yields its
  // item's data, the choice's Value.
  switch (f.Kind) {
    case skInt: return static_cast<const QSpinBox*>(w)->value();
    case skBool: return static_cast<const QCheckBox*>(w)->isChecked() ? 1 : 0;
    case skReal: return static_cast<const QDoubleSpinBox*>(w)->value();
    case skChoice: return static_cast<const QComboBox*>(w)->currentData().toDouble();
  }
  // Reached only for a kind outside the four handled.
  return f.Default;
}
void ShowValue(const TFormatSetting& f, QWidget* w, double v) {
  switch (f.Kind) {
    case skInt: static_cast<QSpinBox*>(w)->setValue(static_cast<int>(v)); break;
    case skBool: static_cast<QCheckBox*>(w)->setChecked(v != 0); break;
    case skReal: static_cast<QDoubleSpinBox*>(w)->setValue(v); break;
    case skChoice: {
      auto* c = static_cast<QComboBox*>(w);
      // A value that matches no item selects the first one.
      const int i = c->findData(v);
      c->setCurrentIndex(i >= 0 ? i : 0);
      break;
    }
  }
}
// The value as a user would type it after --set: "80", "yes", "Paeth".
std::string ValueText(const TFormatSetting& f, double v) {
  switch (f.Kind) {
    case skBool: return v != 0 ? "yes" : "no";
    case skChoice:
      // Values are matched exactly; with no match the setting's default text is written.
      for (const TSettingChoice& c : f.Choices)
        if (c.Value == v) return c.Name;
      return f.DefaultText();
    // Integers go through long long, so 80 gives "80"; reals use QString::number, so 0.75 gives
    // "0.75".
    case skInt: return std::to_string(static_cast<long long>(v));
    case skReal: return QString::number(v).toStdString();
  }
  return {};
}
}  // namespace

void TfrmOption::SetTarget(const std::string& ext) {
  const TFormatRecord* format = nullptr;
  // An unknown extension or a format without settings changes nothing and the group stays hidden.
  if (!PvFindKind(ext, &format) || !format || format->Settings.empty()) return;
  GroupBox_Format->setTitle(PvTr(PvText::FormatSettingsCaption) + " " + QString::fromUtf8(format->Kinds[0].Description));
  auto* form = new QFormLayout(GroupBox_Format);
  for (const TFormatSetting& f : format->Settings) {
    QWidget* w = nullptr;
    // The spin box takes int bounds, so a Max at or above INT32_MAX is capped there.
    const int top = f.Max >= INT32_MAX ? INT32_MAX : static_cast<int>(f.Max);
    switch (f.Kind) {
      case skInt: {
        auto* b = new QSpinBox(GroupBox_Format);
        b->setRange(static_cast<int>(f.Min), top);
        w = b;
        break;
      }
      case skBool: w = new QCheckBox(GroupBox_Format); break;
      case skReal: {
        auto* b = new QDoubleSpinBox(GroupBox_Format);
        b->setRange(f.Min, f.Max);
        b->setDecimals(2);
        b->setSingleStep(0.05);
        w = b;
        break;
      }
      case skChoice: {
        auto* c = new QComboBox(GroupBox_Format);
        for (const TSettingChoice& ch : f.Choices) c->addItem(QString::fromUtf8(ch.Name), ch.Value);
        w = c;
        break;
      }
    }
    w->setObjectName(QString("Set_") + f.Name);
    w->setToolTip(PvTr(f.Help));
    // The default shows first; the Restore in showEvent may replace it, which is why SetTarget
    // must run before the dialog is shown.
    ShowValue(f, w, f.Default);
    form->addRow(QString::fromUtf8(f.Name) + ":", w);
    // f refers into the format record's Settings; the stored pointer and the lambdas below rely on
    // that record outliving the dialog.
    formatSettings_.emplace_back(&f, w);
    // Kept as typed after --set, so the file reads like a command line's settings.
    storage_->AddText(
        std::string("Set_") + f.Name, [&f, w] { return ValueText(f, WidgetValue(f, w)); },
        [&f, w](const std::string& t) {
          double v = 0;
          if (f.Parse(t, v)) ShowValue(f, w, v);  // a damaged value keeps the default
        });
  }
  GroupBox_Format->show();
}

std::function<void(TIOParams&)> TfrmOption::FormatSettings() const {
  // Only what differs from the default: a setting left alone leaves the file's own choice
  // (a TIFF's compression, say) as a run without the dialog would.
  std::vector<std::pair<const TFormatSetting*, double>> values;
  // A setting with default 6 left at 6 is omitted; moved to 9 it is kept with 9.
  for (const auto& [f, w] : formatSettings_)
    if (const double v = WidgetValue(*f, w); v != f->Default) values.emplace_back(f, v);
  // The values are captured by copy, so the function still works after the dialog and its widgets
  // are gone.
  return [values](TIOParams& p) {
    for (const auto& [f, v] : values) f->StoreIn(p, v);
  };
}

void TfrmOption::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A show the window system causes (e.g. restoring from minimized) skips the restore so edits in
  // progress are kept.
  if (e->spontaneous()) return;
  saved_ = false;
  storage_->Restore();
  if (parentWidget()) {
    QRect pr = parentWidget()->window()->frameGeometry();
    // Centres the dialog on the frame of the parent's top-level window.
    move(pr.center() - rect().center());
  }
}

void TfrmOption::btnOkClick() {
  std::string why;
  // A rejected resize keeps the dialog open and puts the cursor back in the size field.
  if (!CheckPictureOptions(PictureOptions(), why)) {
    PvWarning(messageParent_, PvText::BadResizeSize);
    Edit_Resize->setFocus();
    return;
  }
  QString path = SavePath();
  // Only the user's own home is expanded: "~/out" becomes the home folder plus "/out".
  if (path == "~" || path.startsWith("~/")) path = QDir::homePath() + path.mid(1);
  const QFileInfo fi(path);
  // An empty path never counts as a folder, since it falls through to the checks below.
  if (!path.isEmpty() && fi.isDir()) {
    accept();
    return;
  }
  // A folder typed in full that does not exist yet is made, once the user agrees; a name
  // without its place (or a file's name) still asks for a folder.
  if (fi.isAbsolute() && !fi.exists()) {
    TMessageBox box = WarningBox(PvText::CreateFolderQuestion);
    box.Kind = mtConfirmation;
    box.Buttons = {{PvText::OkButton, mrOk}, {PvText::NoButton, mrNo}};
    // Escape answers No, the second button.
    box.EscapeButton = 1;
    box.Subject = path.toStdString();
    if (PvMessage(messageParent_, box) != mrOk) return;
    // mkpath makes the missing parents too; the field gets the expanded path, so SavePath later
    // returns the created folder.
    if (QDir().mkpath(path) && QFileInfo(path).isDir()) {
      DirectoryEdit_SavePath->setText(path);
      accept();
      return;
    }
    TMessageBox failed = WarningBox(PvText::CreateFolderFailed);
    failed.Subject = path.toStdString();
    PvMessage(messageParent_, failed);
    return;
  }
  // Reached for an empty path, a relative one that does not exist, or an existing file.
  PvWarning(messageParent_, PvText::ChooseSavePathFirst);
}

void TfrmOption::BrowseClick() {
  QString start = SavePath();
  // The chooser opens at the typed folder when it exists, else at the home folder.
  if (!QFileInfo(start).isDir()) start = QDir::homePath();
  const QString dir = PvChooseFolder(this, PvTr(PvText::SelectFolderTitle), start);
  if (!dir.isEmpty()) DirectoryEdit_SavePath->setText(QDir::toNativeSeparators(dir));
}

void TfrmOption::SaveSettings(bool visible) {
  TPvPlacement pl;
  // Right and Bottom are edges, e.g. left 100 and width 400 give Right 500.
  QRect g = geometry();
  pl.Left = g.left();
  pl.Top = g.top();
  pl.Right = g.left() + g.width();
  pl.Bottom = g.top() + g.height();
  pl.PixelsPerInch = logicalDpiY();
  // Set before saving, so a Save that throws is not repeated by the destructor.
  saved_ = true;
  storage_->Save(pl, visible);
}

void TfrmOption::done(int r) {
  // Both OK and Cancel keep what was typed and chosen for the next run.
  try {
    // Saved as not visible, since the dialog is closing.
    SaveSettings(false);
  } catch (const std::exception& e) {
    // The error is shown translated and the dialog closes all the same.
    PvShowError(messageParent_, PvTrOutcome(e.what()));
  }
  QDialog::done(r);
}
