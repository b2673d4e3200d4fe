#pragma once

#include <QLabel>
#include <QSize>
#include <QString>

class QPaintEvent;

namespace shell {

// The status bar's text. However long a text is, it never widens the window: it is cut where it is
// painted, with the whole text as the tool tip. The label's text, which assistive tools read, stays
// the whole text.
class StatusLabel : public QLabel {
  Q_OBJECT

public:
  explicit StatusLabel(const QString& text, QWidget* parent = nullptr);

  void showText(const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace shell
