#pragma once

#include <optional>

#include <QString>

#include "util/taskrecord.h"

// What the window shows in a task's progress column: the cell's own text first, then the figures
// the task keeps (bytes, rate, time left, a recording's size), and the fraction its bar is drawn at.
namespace shell::progresstext {

// "12.4 MB", "215 MB", "512 KB", "1.2 GB".
QString sizeText(long long bytes);

// The cell text followed by " · " and each figure there is: a batch's or replay's bytes, its rate
// while it runs ("2.1 MB/s") and its time left ("剩余 00:01:23"); a recording's size.
QString shownText(const QString& cell, const util::TransferFigures& figures, bool running);

// The fraction of a cell that begins with a percentage ("60 % (3 / 5)" gives 0.6), between 0 and
// 1; nothing for any other cell (a recording's time, an empty cell).
std::optional<double> fraction(const QString& cell);

}  // namespace shell::progresstext
