/*
 * Turns a task's figures into the text of its progress cell and reads the bar's fraction back out
 * of a cell's text. The functions keep no state.
 */
#include "shell/progresstext.h"

#include <algorithm>

namespace shell::progresstext {

QString sizeText(long long bytes) {
  const double value = static_cast<double>(bytes);
  // One decimal is kept below 100 and none from there on: 12,400,000 bytes give "12.4 MB" and
  // 215,000,000 give "215 MB". Units are decimal, in steps of 1000.
  const auto scaled = [](double amount, const char* unit) {
    return (amount < 100 ? QString::number(amount, 'f', 1) : QString::number(amount, 'f', 0)) +
           QLatin1Char(' ') + QLatin1String(unit);
  };
  if (value >= 1e9) return scaled(value / 1e9, "GB");
  if (value >= 1e6) return scaled(value / 1e6, "MB");
  if (value >= 1e3) return QString::number(value / 1e3, 'f', 0) + QStringLiteral(" KB");
  return QString::number(bytes) + QStringLiteral(" B");
}

QString shownText(const QString& cell, const util::TransferFigures& figures, bool running) {
  QString text = cell;
  const auto add = [&text](const QString& part) {
    if (!text.isEmpty()) text += QStringLiteral(" · ");
    text += part;
  };
  // A negative figure is left out, while zero is shown as "0 B".
  if (figures.bytes >= 0) add(sizeText(figures.bytes));
  if (running && figures.bytesPerSecond >= 0) add(sizeText(figures.bytesPerSecond) + QStringLiteral("/s"));
  if (running && figures.secondsLeft >= 0) {
    // 83 seconds give 0 hours, 83 / 60 % 60 = 1 minute and 83 % 60 = 23 seconds, so "00:01:23".
    // Hours are not wrapped at 24.
    const long long s = figures.secondsLeft;
    add(QStringLiteral("剩余 %1:%2:%3")
            .arg(s / 3600, 2, 10, QLatin1Char('0'))
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0')));
  }
  return text;
}

std::optional<double> fraction(const QString& cell) {
  const qsizetype mark = cell.indexOf(QStringLiteral(" % "));
  // A number must stand before the mark: "60 % (3 / 5)" has it at 2, and "60" is read.
  if (mark <= 0) return std::nullopt;
  bool ok = false;
  const double percent = cell.left(mark).toDouble(&ok);
  if (!ok) return std::nullopt;
  return std::clamp(percent / 100.0, 0.0, 1.0);
}

}  // namespace shell::progresstext
