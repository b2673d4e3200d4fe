#pragma once

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace shell {

class TaskTable;
class Thumbnailer;

// The strip below a task list that shows what the selected task saved: a product's images as
// thumbnails (main images, then description images, at most 24, then a frame of each video), a
// recording's or replay's frame with its length, size and picture (a recording that runs: its
// latest frame, again every refreshMs). A click opens that file. Hidden while the task has nothing.
class PreviewStrip : public QWidget {
  Q_OBJECT

public:
  static constexpr int maxImages = 24;
  static constexpr int refreshMs = 10'000;

  explicit PreviewStrip(TaskTable* table, QWidget* parent = nullptr);

  // The files shown now, in their order, and the media caption (empty for a product).
  const QStringList& files() const { return files_; }
  QString caption() const;
  QToolButton* button(int index) const;

  // The files a product's folder shows: its main images, then its description images (at most
  // maxImages together, in the order of their numbers), then its videos.
  static QStringList productFiles(const QString& folder);

signals:
  // A thumbnail was clicked: the window opens file.
  void openRequested(const QString& file);
  // Every thumbnail asked for has come (tests wait on it).
  void shown();

private:
  void showCurrent();
  void refresh();
  void clear();
  void thumbnailReady(quint64 ticket, const QString& file, const QImage& image, const QString& caption);

  TaskTable* table_;
  Thumbnailer* thumbnailer_ = nullptr;
  QString thumbnailerRunDir_;
  QHBoxLayout* row_;
  QLabel* caption_;
  QStringList files_;
  QList<QToolButton*> buttons_;
  QString taskId_;
  bool growing_ = false;
  quint64 ticket_ = 0;
  int waiting_ = 0;
  QTimer refreshTimer_;
};

}  // namespace shell
