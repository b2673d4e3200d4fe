/*
 * Shows thumbnails of what the table's current task saved and opens a file when its thumbnail is
 * clicked. A change of the current row, or of that row's state cell, leads to showCurrent, which
 * clears the strip, picks the files by task type, and asks the thumbnailer for a picture of each.
 * The pictures come back through thumbnailReady. Files and buttons share the same indices, and
 * ticket_ ties each answer to the selection that asked for it, so clear must run before new
 * requests go out. A timer asks again for the frame of a recording that is still growing.
 */
#include "shell/previewstrip.h"

#include <algorithm>
#include <optional>

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "shell/tasktable.h"
#include "shell/thumbnailer.h"
#include "util/taskrecord.h"

namespace shell {

namespace {

// Whether a comes before b with runs of digits compared as numbers.
bool byNumbers(const QString& a, const QString& b) {
  // Each text has its own position because equal numbers may differ in length, as "02" and "2" do.
  // For "2" and "10" the runs read 2 and 10, so "2" comes first, where comparing characters would
  // put '1' before '2'.
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype ei = i, ej = j;
      while (ei < a.size() && a[ei].isDigit()) ++ei;
      while (ej < b.size() && b[ej].isDigit()) ++ej;
      const qulonglong x = a.mid(i, ei - i).toULongLong(), y = b.mid(j, ej - j).toULongLong();
      if (x != y) return x < y;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // Here at least one text is used up, and the one with less left comes first: "2" against "2-2"
  // leaves 0 and 2 characters, so "2" wins.
  return a.size() - i < b.size() - j;
}

// The files of a product's subfolder, by their numbers ("2.jpg" before "10.jpg", "2-2.jpg" after "2.jpg").
QStringList numbered(const QString& folder, const QStringList& patterns) {
  // A missing subfolder gives an empty list, so a product without one of its folders needs no
  // check here.
  QStringList names = QDir(folder).entryList(patterns, QDir::Files);
  // An unfinished download is no picture yet.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&folder](const QString& name) {
                               return QFileInfo::exists(folder + QLatin1Char('/') + name + QStringLiteral(".aria2"));
                             }),
              names.end());
  // By name without its extension first: "2.jpg" before "2-2.jpg".
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    // With the extensions left on, '-' sorts before '.', which would put "2-2.jpg" ahead of
    // "2.jpg".
    const QString x = QFileInfo(a).completeBaseName(), y = QFileInfo(b).completeBaseName();
    if (x != y) return byNumbers(x, y);
    // Files that differ just in extension, such as "2.jpg" and "2.png", still get a fixed order.
    return a < b;
  });
  QStringList files;
  for (const QString& name : names) files << folder + QLatin1Char('/') + name;
  return files;
}

const QStringList imagePatterns{QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.png"),
                                QStringLiteral("*.webp"), QStringLiteral("*.gif"), QStringLiteral("*.bmp")};
// These patterns serve twice: as name filters for the folder and, in showCurrent, to tell a video
// by "*." plus its suffix in lower case. Entries must therefore stay in that lower-case form.
const QStringList videoPatterns{QStringLiteral("*.mp4"), QStringLiteral("*.mov"), QStringLiteral("*.webm"),
                                QStringLiteral("*.m4v"), QStringLiteral("*.flv")};

}  // namespace

QStringList PreviewStrip::productFiles(const QString& folder) {
  QStringList images = numbered(folder + QStringLiteral("/MainImages"), imagePatterns);
  images << numbered(folder + QStringLiteral("/Description"), imagePatterns);
  // The limit covers both folders together, and main images take their places first: 20 main and
  // 10 description images give 20 and 4. Videos are added afterwards and do not count.
  if (images.size() > maxImages) images.erase(images.begin() + maxImages, images.end());
  return images + numbered(folder + QStringLiteral("/Videos"), videoPatterns);
}

PreviewStrip::PreviewStrip(TaskTable* table, QWidget* parent) : QWidget(parent), table_(table) {
  setObjectName(QStringLiteral("previewStrip"));
  setAccessibleName(QStringLiteral("预览"));
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* inner = new QWidget(scroll);
  row_ = new QHBoxLayout(inner);
  row_->setContentsMargins(0, 0, 0, 0);
  // The stretch stays last in the row, since buttons are inserted before it, and keeps a few
  // thumbnails at the left.
  row_->addStretch(1);
  scroll->setWidget(inner);
  // Room for the horizontal scroll bar is reserved from the start, so the strip's height does not
  // change when the bar appears.
  scroll->setFixedHeight(Thumbnailer::height + 10 + scroll->horizontalScrollBar()->sizeHint().height());
  caption_ = new QLabel(this);
  caption_->hide();
  caption_->setObjectName(QStringLiteral("previewCaption"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(scroll);
  layout->addWidget(caption_);
  hide();

  connect(this, &PreviewStrip::openRequested, table->taskModel(), &TaskListModel::openFileRequested);
  refreshTimer_.setInterval(refreshMs);
  connect(&refreshTimer_, &QTimer::timeout, this, &PreviewStrip::refresh);
  connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &PreviewStrip::showCurrent);
  // A task that ends (or gets its first files) is shown anew.
  connect(table->model(), &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& from, const QModelIndex& to) {
            const int current = table_->currentIndex().row();
            // With no current row, current is -1 and lies below the changed range. The state
            // column need just lie within the changed columns, so an update of a whole row counts
            // too.
            if (current >= from.row() && current <= to.row() && from.column() <= util::column::state &&
                to.column() >= util::column::state)
              showCurrent();
          });
}

QString PreviewStrip::caption() const { return caption_->text(); }

// Gives null for an index outside the buttons shown now.
QToolButton* PreviewStrip::button(int index) const {
  return index >= 0 && index < buttons_.size() ? buttons_[index] : nullptr;
}

void PreviewStrip::clear() {
  // Deletion waits for the event loop, so a button whose click is still being handled stays valid
  // until then.
  for (QToolButton* b : buttons_) b->deleteLater();
  buttons_.clear();
  files_.clear();
  caption_->clear();
  caption_->hide();
  refreshTimer_.stop();
  growing_ = false;
  waiting_ = 0;
  // Answers still on their way for the old files now carry an outdated ticket, and thumbnailReady
  // drops them. Without this they would also lower the waiting_ count of the next selection.
  ++ticket_;
}

void PreviewStrip::showCurrent() {
  clear();
  const int row = table_->currentIndex().row();
  const QString runDir = table_->taskModel()->runDir();
  taskId_ = row < 0 ? QString() : table_->model()->index(row, util::column::taskId).data().toString();
  std::optional<util::Task> task;
  // The record is copied inside the callback so that the rest can work on it after read returns.
  // The task stays empty if the callback is not called.
  if (!taskId_.isEmpty()) table_->taskModel()->store().read(taskId_.toStdString(), [&task](const util::Task& t) { task = t; });
  if (!task || runDir.isEmpty()) {
    hide();
    return;
  }
  const util::TaskState state = util::stateOf(*task);
  const QString saved = QString::fromStdString(util::savedPathOf(*task));
  const QString working = runDir + QStringLiteral("/Download/") + taskId_;
  Thumbnailer::Kind kind = Thumbnailer::Kind::Image;
  if (std::holds_alternative<util::ProductTask>(*task)) {
    // Until a product has a saved path, its working folder under Download is shown, so images
    // appear as they arrive.
    files_ = productFiles(saved.isEmpty() ? working : saved);
  } else if (!saved.isEmpty() && QFileInfo(saved).isFile()) {
    files_ = {saved};
    kind = Thumbnailer::Kind::Video;
  } else if (std::holds_alternative<util::LiveTask>(*task) && !util::isEndState(state) &&
             QFileInfo(working + QStringLiteral(".mp4")).size() > 0) {
    // A live recording that has not ended is shown from its working file, once that file has
    // content. growing_ makes the timer ask for its frame again.
    files_ = {working + QStringLiteral(".mp4")};
    kind = Thumbnailer::Kind::GrowingVideo;
    growing_ = true;
  }
  if (files_.isEmpty()) {
    hide();
    return;
  }
  // The thumbnailer is kept from one selection to the next and replaced when the run folder it was
  // built with changes.
  if (!thumbnailer_ || thumbnailerRunDir_ != runDir) {
    delete thumbnailer_;
    thumbnailer_ = new Thumbnailer(runDir, this);
    thumbnailerRunDir_ = runDir;
    connect(thumbnailer_, &Thumbnailer::ready, this, &PreviewStrip::thumbnailReady);
  }
  for (int i = 0; i < files_.size(); ++i) {
    const QString& file = files_[i];
    auto* b = new QToolButton(this);
    b->setObjectName(QStringLiteral("previewThumbnail"));
    b->setIconSize(QSize(Thumbnailer::width, Thumbnailer::height));
    b->setFixedSize(Thumbnailer::width + 6, Thumbnailer::height + 6);
    // The name is set even though a picture will cover it: thumbnailReady falls back to this text
    // when no image could be made.
    b->setText(QFileInfo(file).fileName());
    b->setToolTip(file);
    b->setAccessibleName(QStringLiteral("打开 ") + QFileInfo(file).fileName());
    // The path is captured by copy, because files_ is cleared with the next selection.
    connect(b, &QToolButton::clicked, this, [this, file] { emit openRequested(file); });
    // Inserting at i keeps the order of files_ and puts new buttons ahead of old ones still
    // waiting for deletion.
    row_->insertWidget(i, b);
    buttons_ << b;
    const bool video = videoPatterns.contains(QStringLiteral("*.") + QFileInfo(file).suffix().toLower());
    // Product files start as Image, so videos among them are switched to Video here. The other
    // kinds already fit their single file.
    thumbnailer_->request(file, kind == Thumbnailer::Kind::Image && video ? Thumbnailer::Kind::Video : kind, ticket_);
    ++waiting_;
  }
  show();
  if (growing_) refreshTimer_.start();
}

void PreviewStrip::refresh() {
  // While an answer is outstanding this tick is skipped, so slow frames do not pile up requests.
  if (!growing_ || files_.isEmpty() || waiting_ > 0) return;
  ++waiting_;
  thumbnailer_->request(files_.front(), Thumbnailer::Kind::GrowingVideo, ticket_);
}

void PreviewStrip::thumbnailReady(quint64 ticket, const QString& file, const QImage& image, const QString& caption) {
  if (ticket != ticket_) return;
  // The position in files_ is also the position in buttons_, as showCurrent fills both in step.
  const qsizetype at = files_.indexOf(file);
  if (at >= 0) {
    QToolButton* b = buttons_[at];
    if (!image.isNull()) {
      b->setIcon(QPixmap::fromImage(image));
      b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    } else {
      b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    }
    // An invalid QVariant removes the property, so a thumbnail that failed leaves no key behind.
    b->setProperty("thumbnailKey", image.isNull() ? QVariant() : QVariant(image.cacheKey()));
    b->setProperty("thumbnail", image);
  }
  if (!caption.isEmpty()) {
    caption_->setText(caption);
    caption_->show();
  }
  // Each refresh of a growing recording raises the count to 1 and back to 0, so shown is emitted
  // again for it.
  if (--waiting_ == 0) emit shown();
}

}  // namespace shell
