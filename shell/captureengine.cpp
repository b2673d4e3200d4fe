#include "shell/captureengine.h"

#include <QString>

#include "engine/engine.h"
#include "shell/dialogs.h"

namespace shell::captureengine {

void prepare(const std::string& runDir, Dialogs& dialogs) {
  const engine::Preparation prepared = engine::prepareEngine(runDir + "/Bin");
  if (!prepared.filesWritten) {
    QString text = QString::fromStdString(prepared.warningText);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    dialogs.error(nullptr, QString(), text);
  }
}

}  // namespace shell::captureengine
