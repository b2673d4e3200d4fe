#pragma once

class QLabel;
class QWidget;

namespace shell {

// Gives control the text of label (less a trailing colon) as its accessible name and makes it the
// label's buddy, so that a screen reader announces the edit box by the words shown beside it.
void setAccessibleLabel(QWidget* control, QLabel* label);

// Names every edit box under page (line, text and spin boxes, combo boxes) that has no accessible
// name yet after the label just before it in its layout: the cell to its left in a grid, the item
// before it in a row or column. Without this an edit box takes its group box's title.
void nameEditsByTheirLabels(QWidget* page);

}  // namespace shell
