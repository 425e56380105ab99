// The window's language. Its texts are written in Chinese (app/core/texts.h); an English
// translation, compiled from translations/pictavert_en.ts, replaces them on desktops whose
// language is not Chinese. The few texts written in English (fixed captions, each file's
// outcome, the formats' setting help) have a Chinese translation, pictavert_zh_CN.ts.
#pragma once
#include <QLocale>
#include <QString>

class QTranslator;

// The window's text for a source text of app/core/texts.h (or any other text the window
// shows): the installed translation's, or the text itself.
QString PvTr(const char* source);

// True when the first of the user's languages (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG, as
// QLocale::system() reads them) is Chinese: the window then keeps its own texts.
bool PvWantsChinese(const QLocale& locale);

// Where the compiled translations are: "translations" beside the program in the build tree,
// or ../share/pictavert/translations when installed. Empty when neither exists.
QString PvTranslationsDir();

// Installs the window's translation for the locale: the English one unless the locale wants
// Chinese, else the Chinese one for the texts written in English and Qt's own Chinese
// translation for its dialogs. Returns the installed translator of the window's texts (owned
// by the application object), or nullptr when its file is missing.
QTranslator* PvInstallTranslation(const QLocale& locale = QLocale::system());
