// The window's language. Its texts are written in Chinese (app/core/texts.h); an English
// translation, compiled from translations/pictavert_en.ts, replaces them on desktops whose
// language is not Chinese.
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

// Installs the English translation into the application unless the locale wants Chinese.
// Returns the installed translator (owned by the application object), or nullptr when the
// window keeps its own texts or the translation file is missing.
QTranslator* PvInstallTranslation(const QLocale& locale = QLocale::system());
