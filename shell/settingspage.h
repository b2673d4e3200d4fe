#pragma once

#include <utility>
#include <vector>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "util/settings.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;

namespace shell {

class Dialogs;
class LinkLabel;
using Settings = util::Settings;

// Page 4: the settings, each change saved at once, and the certificate instructions.
class SettingsPage : public QWidget {
  Q_OBJECT

public:
  // helpAddress is the caption of the link to the certificate help page.
  SettingsPage(Settings& settings, Dialogs& dialogs, const QString& helpAddress,
               QWidget* parent = nullptr);

  // Puts the values held in memory into the controls; no handler runs.
  void showSettings();

  // btnSelectPath: asks for the save folder; a cancelled picker puts back the default.
  void selectSaveFolder();

signals:
  void openUrlRequested(const QUrl& address);
  // 在本机浏览器中信任证书 (trust) and 取消信任 (not).
  void browserTrustRequested(bool trust);

private:
  // The box of switches, the save folder, the thread count and the log's link.
  QGroupBox* buildOptions();
  // The certificate's instructions with their two links and the browser-trust buttons.
  QGroupBox* buildCertificateHelp(const QString& helpAddress);
  void threadCountEdited(const QString& text);

  Settings& settings_;
  Dialogs& dialogs_;
  QLineEdit* savePath_;
  QLineEdit* threads_;
  LinkLabel* helpLink_;
  // The flag boxes in the order they stand, each with the setting it shows.
  std::vector<std::pair<Settings::Flag, QCheckBox*>> flagChecks_;
};

}  // namespace shell
