#pragma once

#include <QLabel>
#include <QString>

namespace shell {

// A label that shows its caption as a link and reports a click instead of opening anything itself.
class LinkLabel : public QLabel {
  Q_OBJECT

public:
  explicit LinkLabel(const QString& caption = QString(), QWidget* parent = nullptr);

  QString caption() const { return caption_; }
  void setCaption(const QString& caption);

signals:
  void clicked();

private:
  QString caption_;
};

}  // namespace shell
