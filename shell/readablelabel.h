#pragma once

#include <QLabel>
#include <QString>

namespace shell {

// A label whose text is news to the user (a result, a state): assistive tools read it through a
// text interface, and hear of each new text.
class ReadableLabel : public QLabel {
  Q_OBJECT

public:
  explicit ReadableLabel(QWidget* parent = nullptr);

  // Shows text and tells assistive tools what it replaced.
  void showText(const QString& text);
};

}  // namespace shell
