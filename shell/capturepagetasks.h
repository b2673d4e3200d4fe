#pragma once

#include <functional>

#include <QString>

#include "shell/tasklistmodel.h"

class QGroupBox;
class QHBoxLayout;
class QWidget;

namespace shell {

class TaskTable;

// The second step of a capture page (products, live streams): its list, named listName, above a
// row of the page's buttons, which addButtons makes in the group and lays out, ended by the hint
// that points to the certificate's help, named hintName.
QGroupBox* captureTaskGroup(TaskListModel* model, TaskListModel::Kind kind, const QString& listName,
                            const QString& hintName,
                            const std::function<void(QGroupBox* group, TaskTable* list, QHBoxLayout* buttons)>& addButtons,
                            QWidget* page);

}  // namespace shell
