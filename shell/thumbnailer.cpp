/*
 * Turns a file into a small picture and, for videos, a caption on a thread pool, then hands both
 * back in the object's own thread. A request derives a cache name from the file, takes the cached
 * picture if there is one, and otherwise decodes the image or has ffmpeg write one frame, then
 * prunes the cache. Captions are not cached, so ffprobe runs for each video request. A failed step
 * leaves a null image or an empty caption, and the answer is sent all the same.
 */
#include "shell/thumbnailer.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QMetaObject>
#include <QProcess>
#include <QStringList>

#include "shell/progresstext.h"

namespace shell {

namespace {

// Rounds once to whole hundredths and splits that integer, so a carry reaches the higher fields:
// 754.567 becomes 75457 and gives 00:12:34.57, and 59.996 becomes 6000 and gives 00:01:00.00.
QString clockText(double seconds) {
  const qint64 hundredths = static_cast<qint64>(seconds * 100 + 0.5);
  return QStringLiteral("%1:%2:%3.%4")
      .arg(hundredths / 360000, 2, 10, QLatin1Char('0'))
      .arg(hundredths / 6000 % 60, 2, 10, QLatin1Char('0'))
      .arg(hundredths / 100 % 60, 2, 10, QLatin1Char('0'))
      .arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

QImage readImage(const QString& file) {
  QImageReader reader(file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // Scaling during the read spares a large photo's full picture: 1280×720 becomes 80×45. A format
  // that tells no size beforehand is read unscaled.
  if (size.isValid()) reader.setScaledSize(size.scaled(Thumbnailer::width, Thumbnailer::height, Qt::KeepAspectRatio));
  return reader.read();
}

QImage videoFrame(const QString& ffmpeg, const QString& file, const QString& out, bool latest) {
  // With latest set, a try near the end comes first and one from the start follows if it gives no
  // picture. Otherwise the first pass is already the start, and the loop ends after it.
  for (const bool fromEnd : {latest, false}) {
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y")};
    // An input option, so it has to stand before -i; it seeks to three seconds before the end.
    if (fromEnd) args << QStringLiteral("-sseof") << QStringLiteral("-3");
    args << QStringLiteral("-i") << file << QStringLiteral("-frames:v") << QStringLiteral("1") << QStringLiteral("-vf")
         << QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease").arg(Thumbnailer::width).arg(Thumbnailer::height)
         << QStringLiteral("-f") << QStringLiteral("image2") << QStringLiteral("-c:v") << QStringLiteral("png") << out;
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(ffmpeg, args);
    if (run.waitForFinished(20000) && run.exitCode() == 0) {
      QImage image(out);
      if (!image.isNull()) return image;
    } else {
      run.kill();
      run.waitForFinished(2000);
    }
    if (!fromEnd) break;
  }
  return {};
}

// Keeps the cache below its limit, the oldest thumbnails going first.
void prune(const QString& folder) {
  // QDir::Time puts the newest first, so Reversed brings the oldest to the front.
  QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.png")}, QDir::Files, QDir::Time | QDir::Reversed);
  qint64 total = 0;
  for (const QFileInfo& f : files) total += f.size();
  for (const QFileInfo& f : files) {
    if (total <= Thumbnailer::cacheLimit) break;
    total -= f.size();
    QFile::remove(f.absoluteFilePath());
  }
}

}  // namespace

Thumbnailer::Thumbnailer(QString runDir, QObject* parent)
    : QObject(parent), runDir_(std::move(runDir)), cache_(runDir_ + QStringLiteral("/Bin/Temp/thumbnails")) {
  pool_.setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
}

Thumbnailer::~Thumbnailer() {
  // Requests not yet started are dropped; running ones are waited out, since they still use this
  // object to post their answer.
  pool_.clear();
  pool_.waitForDone();
}

QString Thumbnailer::mediaCaption(const QString& ffprobe, const QString& file) {
  QProcess probe;
  probe.start(ffprobe, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                        QStringLiteral("format=duration,size:stream=width,height"), QStringLiteral("-of"),
                        QStringLiteral("default=noprint_wrappers=1"), file});
  if (!probe.waitForFinished(20000)) {
    probe.kill();
    probe.waitForFinished(2000);
    return {};
  }
  double duration = -1;
  qint64 size = -1;
  // Zero means not seen yet: the first non-zero width and height are kept, and later streams do
  // not replace them.
  int w = 0, h = 0;
  for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'))) {
    const QString value = line.section(QLatin1Char('='), 1);
    bool ok = false;
    if (line.startsWith(QStringLiteral("duration="))) {
      // A value that is no number, such as N/A, leaves -1 in place, and the caption goes without
      // that part.
      const double d = value.toDouble(&ok);
      if (ok) duration = d;
    } else if (line.startsWith(QStringLiteral("size="))) {
      const qint64 s = value.toLongLong(&ok);
      if (ok) size = s;
    } else if (line.startsWith(QStringLiteral("width=")) && w == 0) {
      w = value.toInt();
    } else if (line.startsWith(QStringLiteral("height=")) && h == 0) {
      h = value.toInt();
    }
  }
  QStringList parts;
  if (duration >= 0) parts << clockText(duration);
  if (size >= 0) parts << progresstext::sizeText(size);
  if (w > 0 && h > 0) parts << QStringLiteral("%1×%2").arg(w).arg(h);
  return parts.join(QStringLiteral(" · "));
}

void Thumbnailer::request(const QString& file, Kind kind, quint64 ticket) {
  const QString runDir = runDir_, cache = cache_;
  pool_.start([this, file, kind, ticket, runDir, cache] {
    const QFileInfo info(file);
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash((file + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|') +
                                  QString::number(info.lastModified().toMSecsSinceEpoch()))
                                     .toUtf8(),
                                 QCryptographicHash::Sha1)
            .toHex());
    const QString cached = cache + QLatin1Char('/') + key + QStringLiteral(".png");
    QImage image;
    if (kind != Kind::GrowingVideo && QFileInfo::exists(cached)) image.load(cached);
    if (image.isNull()) {
      QDir().mkpath(cache);
      if (kind == Kind::Image) {
        image = readImage(file);
        if (!image.isNull()) image.save(cached);
      } else {
        // The key changes as a growing file does, so its frame goes to a temporary name that is
        // removed once read; a finished video's frame is written straight to its cache name.
        const QString out = kind == Kind::GrowingVideo ? cache + QStringLiteral("/latest-") + key + QStringLiteral(".tmp.png") : cached;
        image = videoFrame(runDir + QStringLiteral("/Bin/ffmpeg"), file, out, kind == Kind::GrowingVideo);
        if (kind == Kind::GrowingVideo) QFile::remove(out);
      }
      prune(cache);
    }
    const QString caption = kind == Kind::Image ? QString() : mediaCaption(runDir + QStringLiteral("/Bin/ffprobe"), file);
    QMetaObject::invokeMethod(this, [this, ticket, file, image, caption] { emit ready(ticket, file, image, caption); },
                              Qt::QueuedConnection);
  });
}

}  // namespace shell
