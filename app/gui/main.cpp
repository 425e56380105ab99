// Starts the converter window: the window's language is chosen, the screen's resolution
// becomes the default image resolution, then the main window opens centred with any files named on the command line.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QScreen>
#include <QTextStream>
#include <cmath>

#include "app/core/settings.h"
#include "dialogs.h"
#include "frmmain.h"
#include "translation.h"
#include "formats/formats.h"
#include "imageio/params.h"

int main(int argc, char** argv) {
  PvInstallFormats();
  QApplication app(argc, argv);
  QApplication::setApplicationName("pictavert");
  QApplication::setApplicationVersion("2.12");
  QApplication::setWindowIcon(QIcon(":/pictavert.png"));
  QApplication::setDesktopFileName("org.pictavert.Pictavert");
  // English unless the user's language is Chinese, the language the window is written in.
  PvInstallTranslation();

  QStringList paths;
  for (const QString& arg : QApplication::arguments().mid(1)) {
    if (arg == "--help" || arg == "-h") {
      QTextStream(stdout) << "Usage: pictavert [FILE|FOLDER]...\n"
                             "Opens the converter window with the given images in its list;\n"
                             "a folder adds the images it holds.\n"
                             "\n"
                             "  -h, --help     display this help and exit\n"
                             "      --version  output version information and exit\n";
      return 0;
    }
    if (arg == "--version") {
      QTextStream(stdout) << PvText::AppTitle << "\n";
      return 0;
    }
    paths << arg;
  }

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
