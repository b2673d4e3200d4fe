#pragma once

#include <string>
#include <vector>

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace shell {

// The links of a capture page: a small field of one link a line and its button 打开链接, which
// hands the field's web addresses to Fetchora's own browser window.
class LinkField : public QWidget {
  Q_OBJECT

public:
  // name is the field's accessible name (商品链接, 回放链接, 直播链接); objectName names the field.
  LinkField(const QString& name, const QString& objectName, QWidget* parent = nullptr);

  QPlainTextEdit* edit() const { return edit_; }
  QPushButton* button() const { return button_; }

  // Takes the web addresses out of the field and leaves every other line in it; refused becomes
  // the status text that names those lines (empty when there are none).
  std::vector<std::string> takeLinks(std::string& refused);
  // Links that the browser window did not capture come back above what the field holds.
  void putBack(const QStringList& links);

signals:
  // 打开链接 pressed.
  void openRequested();

private:
  QPlainTextEdit* edit_;
  QPushButton* button_;
};

}  // namespace shell
