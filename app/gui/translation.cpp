#include "translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

QString PvTr(const char* source) { return QCoreApplication::translate("Pictavert", source); }

bool PvWantsChinese(const QLocale& locale) {
  const QStringList langs = locale.uiLanguages();
  const QLocale first = langs.isEmpty() ? locale : QLocale(langs.first());
  return first.language() == QLocale::Chinese;
}

QString PvTranslationsDir() {
  const QDir dir(QCoreApplication::applicationDirPath());
  for (const QString& rel : {QStringLiteral("translations"), QStringLiteral("../share/pictavert/translations")}) {
    const QFileInfo fi(dir.filePath(rel));
    if (fi.isDir()) return fi.canonicalFilePath();
  }
  return {};
}

namespace {
QTranslator* Install(const QString& name, const QString& dir) {
  auto* t = new QTranslator(QCoreApplication::instance());
  if (!t->load(name, dir) || !QCoreApplication::installTranslator(t)) {
    delete t;
    return nullptr;
  }
  return t;
}
}  // namespace

QTranslator* PvInstallTranslation(const QLocale& locale) {
  const bool chinese = PvWantsChinese(locale);
  // Qt's own dialogs and buttons (the file dialogs, the context menus) in the window's
  // language; English needs none.
  if (chinese) Install(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  const QString dir = PvTranslationsDir();
  if (dir.isEmpty()) return nullptr;
  // The Chinese catalogue covers the texts the window shows in English otherwise: fixed
  // English captions and the outcome of each file.
  return Install(chinese ? QStringLiteral("pictavert_zh_CN") : QStringLiteral("pictavert_en"), dir);
}
