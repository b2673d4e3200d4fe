#pragma once

#include <functional>
#include <string>

#include <QByteArray>
#include <QWidget>

class QCloseEvent;
class QLineEdit;
class QPushButton;
class QResizeEvent;
class QWebEngineCertificateError;
class QWebEngineProfile;
class QWebEngineView;

namespace browser {

// The replay capture window: btnBack, btnHome, 抓取本页, the browser web, whose traffic goes
// through the program's private capture engine, and below it the address of the page shown and
// 抓取本页全部商品. It only browses and asks; what it loads is inspected by the engine.
class ReplayWindow : public QWidget {
  Q_OBJECT

public:
  static constexpr int designWidth = 272;
  static constexpr int designHeight = 540;

  // homePage is asked at every btnHome click; rootPem is the engine's root, whose leaves alone the
  // browser accepts where its own trust store says no.
  ReplayWindow(QWebEngineProfile* profile, std::function<std::string()> homePage, std::string rootPem,
               QWidget* parent = nullptr);
  ~ReplayWindow() override;

  QWebEngineView* web() const { return web_; }

  // Loads homePage followed directly by the 13-digit time stamp, which makes every such address new.
  void loadHome(const std::string& homePage);

signals:
  // Just before the window goes, while it still has its size.
  void closing();
  // 抓取本页 and 抓取本页全部商品 pressed.
  void capturePageRequested();
  void captureProductsRequested();
  // An address typed into 地址 and Enter.
  void addressEntered(const QString& address);

protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void onCertificateError(const QWebEngineCertificateError& error);

  std::function<std::string()> homePage_;
  std::string rootPem_;
  QPushButton* back_ = nullptr;
  QPushButton* home_ = nullptr;
  QPushButton* capturePage_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* captureProducts_ = nullptr;
  QWebEngineView* web_ = nullptr;
};

}  // namespace browser
