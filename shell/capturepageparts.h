#pragma once

#include <functional>

#include <QString>

#include "shell/tasklistmodel.h"

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QWidget;

namespace shell {

class TaskTable;

// The first step of a capture page: the capture box (named boxName) beside its how-to (named
// howToName, wrapped evenly), in a group titled title.
struct CaptureStep {
  QGroupBox* group;
  QCheckBox* box;
  QHBoxLayout* layout;  // for a widget that follows the how-to
};
CaptureStep captureStep(const QString& title, const QString& boxText, const QString& boxName, const QString& howTo,
                        const QString& howToName, QWidget* page);

// The second step of a capture page (products, live streams): its list, named listName, above a
// row of the page's buttons, which addButtons makes in the group and lays out, ended by the hint
// that points to the certificate's help, named hintName.
QGroupBox* captureTaskGroup(TaskListModel* model, util::ListKind kind, const QString& listName,
                            const QString& hintName,
                            const std::function<void(QGroupBox* group, TaskTable* list, QHBoxLayout* buttons)>& addButtons,
                            QWidget* page);

}  // namespace shell
