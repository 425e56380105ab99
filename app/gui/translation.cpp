#include "translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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

QTranslator* PvInstallTranslation(const QLocale& locale) {
  if (PvWantsChinese(locale)) return nullptr;
  const QString dir = PvTranslationsDir();
  if (dir.isEmpty()) return nullptr;
  auto* t = new QTranslator(QCoreApplication::instance());
  if (!t->load(QStringLiteral("pictavert_en"), dir) || !QCoreApplication::installTranslator(t)) {
    delete t;
    return nullptr;
  }
  return t;
}
