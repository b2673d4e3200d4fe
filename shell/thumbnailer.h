#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>

namespace shell {

// Makes the thumbnails of the preview strip off the window's thread: images with Qt's image reader
// (scaled while decoded), video frames with ffmpeg (-frames:v 1), each file opened only for the
// moment it is read. Finished files' thumbnails are kept in a cache folder bounded in size, named
// by the file's path, size and time, so a changed file gets a new one.
class Thumbnailer : public QObject {
  Q_OBJECT

public:
  static constexpr int width = 80;
  static constexpr int height = 60;
  static constexpr qint64 cacheLimit = qint64{32} << 20;

  // runDir holds Bin/ffmpeg and Bin/ffprobe; the cache is runDir/Bin/Temp/thumbnails.
  explicit Thumbnailer(QString runDir, QObject* parent = nullptr);
  ~Thumbnailer() override;

  enum class Kind { Image, Video, GrowingVideo };  // a growing video: its latest frame, not cached
  // Asks for file's thumbnail; ready() answers on the window's thread with the same ticket.
  void request(const QString& file, Kind kind, quint64 ticket);

  // A video's length, size and picture, as "00:12:34.56 · 215 MB · 1280×720" (what ffprobe reads
  // of it); empty when it reads nothing. Blocks: call off the window's thread.
  static QString mediaCaption(const QString& ffprobe, const QString& file);

  QString cacheFolder() const { return cache_; }

signals:
  void ready(quint64 ticket, const QString& file, const QImage& image, const QString& caption);

private:
  QString runDir_;
  QString cache_;
  QThreadPool pool_;
};

}  // namespace shell
