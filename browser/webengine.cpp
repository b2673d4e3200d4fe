#include "browser/webengine.h"

#include <QCoreApplication>

namespace browser {

void prepareWebEngine() { QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); }

}  // namespace browser
