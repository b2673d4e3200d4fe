#include "browser/webengine.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QtGlobal>

namespace browser {

void prepareWebEngine() {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Chromium's sandbox cannot run as root; every other user keeps it.
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

}  // namespace browser
