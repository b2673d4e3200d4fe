#include "browser/replaywindow.h"

#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "engine/rootchain.h"
#include "util/timeutil.h"

namespace browser {

namespace {

constexpr int buttonTop = 0;
constexpr int buttonWidth = 48;
constexpr int buttonHeight = 24;
constexpr int margin = 8;
// The row below the browser: the address field, which takes what the button leaves.
constexpr int bottomRow = 28;
constexpr int productsWidth = 120;

// A top-level QWidget is a filler to assistive tools; this one is a window of its own.
QAccessibleInterface* windowInterface(const QString& className, QObject* object) {
  if (className == QLatin1String(ReplayWindow::staticMetaObject.className()) && object && object->isWidgetType())
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
  return nullptr;
}

QPushButton* makeButton(const char* name, const QString& text, const QString& accessible, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAccessibleName(accessible);
  return button;
}

}  // namespace

ReplayWindow::ReplayWindow(QWebEngineProfile* profile, std::function<std::string()> homePage,
                           std::string rootPem, QWidget* parent)
    : QWidget(parent), homePage_(std::move(homePage)), rootPem_(std::move(rootPem)) {
  static const bool factoryInstalled = (QAccessible::installFactory(&windowInterface), true);
  (void)factoryInstalled;
  setWindowTitle(QStringLiteral("拼多多回放视频抓取"));
  setObjectName(QStringLiteral("ReplayWindow"));
  setAccessibleName(windowTitle());
  // The program lives as long as the main window; this one never keeps it running.
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_DeleteOnClose);

  back_ = makeButton("btnBack", QStringLiteral("< 返回"), QStringLiteral("返回"), this);
  home_ = makeButton("btnHome", QStringLiteral("首页"), QStringLiteral("首页"), this);
  capturePage_ = makeButton("btnCapturePage", QStringLiteral("抓取本页"), QStringLiteral("抓取本页"), this);
  captureProducts_ = makeButton("btnCaptureProducts", QStringLiteral("抓取本页全部商品"),
                                QStringLiteral("抓取本页全部商品"), this);
  address_ = new QLineEdit(this);
  address_->setObjectName(QStringLiteral("txtAddress"));
  address_->setAccessibleName(QStringLiteral("地址"));
  address_->setPlaceholderText(QStringLiteral("地址"));
  web_ = new QWebEngineView(this);
  web_->setObjectName(QStringLiteral("web"));
  web_->setAccessibleName(QStringLiteral("回放网页"));
  // Parented to the view, so the page goes before the profile that the owner deletes later.
  auto* page = new QWebEnginePage(profile, web_);
  web_->setPage(page);
  connect(page, &QWebEnginePage::certificateError, this, &ReplayWindow::onCertificateError);
  connect(back_, &QPushButton::clicked, web_, &QWebEngineView::back);
  connect(home_, &QPushButton::clicked, this, [this] { loadHome(homePage_()); });
  connect(capturePage_, &QPushButton::clicked, this, &ReplayWindow::capturePageRequested);
  connect(captureProducts_, &QPushButton::clicked, this, &ReplayWindow::captureProductsRequested);
  connect(address_, &QLineEdit::returnPressed, this, [this] { emit addressEntered(address_->text()); });
  connect(web_, &QWebEngineView::urlChanged, this, [this](const QUrl& url) { address_->setText(url.toString()); });

  back_->setGeometry(margin, buttonTop, buttonWidth, buttonHeight);
  home_->setGeometry(64, buttonTop, buttonWidth, buttonHeight);
  capturePage_->setGeometry(120, buttonTop, 64, buttonHeight);
  setMinimumSize(2 * margin + productsWidth + margin + 2 * buttonWidth, buttonHeight + bottomRow + 2 * margin);
  resize(designWidth, designHeight);
}

ReplayWindow::~ReplayWindow() = default;

void ReplayWindow::loadHome(const std::string& homePage) {
  web_->load(QUrl(QString::fromStdString(homePage + util::timeStampText())));
}

void ReplayWindow::closeEvent(QCloseEvent* event) {
  emit closing();
  QWidget::closeEvent(event);
}

void ReplayWindow::resizeEvent(QResizeEvent* event) {
  // The browser takes all the room between the buttons and the address row, however large the
  // window is made, and the address field widens with it.
  web_->setGeometry(margin, buttonHeight, std::max(0, width() - 2 * margin),
                    std::max(0, height() - buttonHeight - bottomRow));
  const int rowTop = height() - bottomRow + 2;
  address_->setGeometry(margin, rowTop, std::max(0, width() - 3 * margin - productsWidth), buttonHeight);
  captureProducts_->setGeometry(width() - margin - productsWidth, rowTop, productsWidth, buttonHeight);
  QWidget::resizeEvent(event);
}

void ReplayWindow::onCertificateError(const QWebEngineCertificateError& error) {
  std::vector<std::string> chain;
  for (const QSslCertificate& certificate : error.certificateChain()) {
    const QByteArray der = certificate.toDer();
    chain.emplace_back(der.constData(), static_cast<std::size_t>(der.size()));
  }
  // Copies share the decision, so the const one handed over can still be answered.
  QWebEngineCertificateError answer = error;
  if (engine::chainEndsInRoot(chain, rootPem_, error.url().host(QUrl::FullyEncoded).toStdString()))
    answer.acceptCertificate();
  else
    answer.rejectCertificate();
}

}  // namespace browser
