#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

// A throw-away run directory: leaf (which may hold a space or Chinese characters) inside a temporary
// folder, with Bin/ holding the named tools as links to an existing file.
class RunDir {
public:
  explicit RunDir(const QString& leaf = QStringLiteral("app"),
                  const QStringList& tools = {QStringLiteral("aria2c"), QStringLiteral("ffmpeg"),
                                              QStringLiteral("Haltrec")})
      : path_(base_.path() + QLatin1Char('/') + leaf) {
    QDir().mkpath(path_ + QStringLiteral("/Bin"));
    for (const QString& tool : tools)
      QFile::link(QCoreApplication::applicationFilePath(), file(QStringLiteral("Bin/") + tool));
  }

  const QString& path() const { return path_; }
  QString file(const QString& relative) const { return path_ + QLatin1Char('/') + relative; }
  std::string settingsPath() const { return file(QStringLiteral("Bin/setting.ini")).toStdString(); }

  void writeSettings(const QByteArray& text) const {
    QFile ini(file(QStringLiteral("Bin/setting.ini")));
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write(text);
  }
  QByteArray settingsText() const {
    QFile ini(file(QStringLiteral("Bin/setting.ini")));
    return ini.open(QIODevice::ReadOnly) ? ini.readAll() : QByteArray();
  }

private:
  QTemporaryDir base_;
  QString path_;
};
