#pragma once

#include <QLabel>
#include <QString>

class QKeyEvent;
class QPaintEvent;

namespace shell {

// A label that shows its caption as a link and reports a click instead of opening anything itself.
// Assistive tools see it as a link named by its caption, whose press action is the click. It is one
// Tab stop, shows its focus, and Enter or Space press it.
class LinkLabel : public QLabel {
  Q_OBJECT

public:
  explicit LinkLabel(const QString& caption = QString(), QWidget* parent = nullptr);

  QString caption() const { return caption_; }
  void setCaption(const QString& caption);

  // What a click on the link does: keyboard and assistive tools come here too.
  void activate() { emit clicked(); }

signals:
  void clicked();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  QString caption_;
};

}  // namespace shell
