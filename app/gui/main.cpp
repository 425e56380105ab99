// Starts the converter window: the window's language is chosen, the screen's resolution
// becomes the default image resolution, then the main window opens centred with any files named on the command line.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QScreen>
#include <QTextStream>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/core/settings.h"
#include "dialogs.h"
#include "frmmain.h"
#include "translation.h"
#include "formats/formats.h"
#include "imageio/params.h"

namespace {
// --help and --version are answered before the window system is opened, so they work on a
// machine without a display too.
bool AnswerInfoOptions(int argc, char** argv, int& status) {
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == "--help" || arg == "-h") {
      QTextStream(stdout) << "Usage: pictavert [FILE|FOLDER]...\n"
                             "Opens the converter window with the given images in its list;\n"
                             "a folder adds the images it holds.\n"
                             "\n"
                             "  -h, --help     display this help and exit\n"
                             "      --version  output version information and exit\n"
                             "\n"
                             "Without a display, pictavert-cli runs the same conversion from a\n"
                             "terminal (pictavert-cli --help).\n";
      status = 0;
      return true;
    }
    if (arg == "--version") {
      QTextStream(stdout) << PvText::AppTitle << "\n";
      status = 0;
      return true;
    }
  }
  return false;
}

// True when Qt has a window system to open: a display, a Wayland socket, or a platform the
// user chose (offscreen, vnc, ...).
bool HaveWindowSystem() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (AnswerInfoOptions(argc, argv, status)) return status;
  if (!HaveWindowSystem()) {
    std::fprintf(stderr,
                 "pictavert: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
                 "set).\nConvert from the terminal with pictavert-cli instead, for example:\n"
                 "  pictavert-cli -t png -o converted photos/\n"
                 "(pictavert-cli --help lists its options.)\n");
    return 1;
  }
  PvInstallFormats();
  QApplication app(argc, argv);
  QApplication::setApplicationName("pictavert");
  QApplication::setApplicationVersion("2.12");
  QApplication::setWindowIcon(QIcon(":/pictavert.png"));
  QApplication::setDesktopFileName("org.pictavert.Pictavert");
  // English unless the user's language is Chinese, the language the window is written in.
  PvInstallTranslation();

  QStringList paths;
  for (const QString& arg : QApplication::arguments().mid(1)) paths << arg;

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    ScreenDpiX = static_cast<int32_t>(std::lround(screen->logicalDotsPerInchX()));
    ScreenDpiY = static_cast<int32_t>(std::lround(screen->logicalDotsPerInchY()));
  }

  const QString program = QFileInfo(QApplication::applicationFilePath()).fileName();
  TfrmMain frm(QString::fromStdString(PvSettingsPath(program.toStdString())));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    frm.resize(frm.size().boundedTo(avail.size()));
    frm.move(avail.center() - frm.rect().center());
  }
  frm.show();
  if (!paths.isEmpty()) frm.AddPaths(paths);
  return app.exec();
}
